#include "db/migrations.h"

#include <array>
#include <ostream>

#include "app/errors.h"
#include "db/message_store.h"

namespace lumafern::db::migrations {

namespace {

// Created by run_crr and not by a numbered step, so the steps may run on a database that has no
// such table yet. messages_is_crr allows for that.
constexpr const char* kCrrMetaSql = R"(CREATE TABLE IF NOT EXISTS _crr_meta (
            table_name TEXT PRIMARY KEY,
            enabled    INTEGER NOT NULL DEFAULT 0
        );)";

// The primary key keeps one row per message id. Step 25 creates this table in the same transaction
// that takes the old index out of use.
constexpr const char* kSearchRemovalsSql = R"(CREATE TABLE IF NOT EXISTS search_index_removals (
            message_id TEXT NOT NULL PRIMARY KEY
        );)";

// Versions must ascend, because run goes through the list in order and each step overwrites
// user_version with its own number. Most ADD COLUMN steps would fail with a duplicate column if
// repeated, so the version check is what protects them. Step 7 copies with SELECT *, which works
// by position: messages_new must list its columns in the order that steps 1, 3 and 5 produced. The
// trailing true marks a step whose ALTER of messages has to be bracketed by cr-sqlite calls once
// that table is replicated.
const std::array kSteps = {
    Step{1, "create_messages_table", R"(
        CREATE TABLE IF NOT EXISTS messages (
            id TEXT NOT NULL PRIMARY KEY,
            sender_peer_id TEXT NOT NULL DEFAULT '',
            sender_name TEXT NOT NULL DEFAULT '',
            recipient_peer_id TEXT NOT NULL DEFAULT '',
            body TEXT NOT NULL DEFAULT '',
            timestamp INTEGER NOT NULL DEFAULT 0
        );
        CREATE INDEX IF NOT EXISTS idx_messages_conversation
            ON messages(sender_peer_id, recipient_peer_id);
    )",
         nullptr},
    Step{3, "add_encrypted_column",
         "ALTER TABLE messages ADD COLUMN encrypted INTEGER NOT NULL DEFAULT 0;", nullptr},
    Step{4, "create_known_keys_table", R"(
        CREATE TABLE IF NOT EXISTS known_keys (
            peer_id TEXT PRIMARY KEY,
            x25519_public TEXT NOT NULL,
            first_seen INTEGER NOT NULL,
            last_seen INTEGER NOT NULL
        );
    )",
         nullptr},
    Step{5, "add_message_type_column",
         "ALTER TABLE messages ADD COLUMN message_type TEXT NOT NULL DEFAULT 'text';", nullptr},
    Step{7, "recreate_messages_for_crr", R"(
        CREATE TABLE IF NOT EXISTS messages_new (
            id TEXT NOT NULL PRIMARY KEY,
            sender_peer_id TEXT NOT NULL DEFAULT '',
            sender_name TEXT NOT NULL DEFAULT '',
            recipient_peer_id TEXT NOT NULL DEFAULT '',
            body TEXT NOT NULL DEFAULT '',
            timestamp INTEGER NOT NULL DEFAULT 0,
            encrypted INTEGER NOT NULL DEFAULT 0,
            message_type TEXT NOT NULL DEFAULT 'text'
        );
        INSERT OR IGNORE INTO messages_new SELECT * FROM messages;
        DROP TABLE messages;
        ALTER TABLE messages_new RENAME TO messages;
        CREATE INDEX IF NOT EXISTS idx_messages_conversation
            ON messages(sender_peer_id, recipient_peer_id);
    )",
         nullptr},
    Step{8, "add_reply_to_column",
         "ALTER TABLE messages ADD COLUMN reply_to TEXT NOT NULL DEFAULT '';", nullptr, true},
    Step{9, "create_deleted_messages_table",
         "CREATE TABLE IF NOT EXISTS deleted_messages (id TEXT NOT NULL PRIMARY KEY);", nullptr},
    Step{10, "create_groups_tables", R"(
        CREATE TABLE IF NOT EXISTS groups (
            id TEXT NOT NULL PRIMARY KEY,
            name TEXT NOT NULL DEFAULT '',
            created_at INTEGER NOT NULL DEFAULT 0
        );
        CREATE TABLE IF NOT EXISTS group_members (
            group_id TEXT NOT NULL DEFAULT '',
            peer_id TEXT NOT NULL DEFAULT '',
            PRIMARY KEY (group_id, peer_id)
        );
    )",
         nullptr},
    Step{11, "create_group_keys_table", R"(
        CREATE TABLE IF NOT EXISTS group_keys (
            group_id TEXT NOT NULL PRIMARY KEY,
            symmetric_key TEXT NOT NULL DEFAULT ''
        );
    )",
         nullptr},
    Step{12, "create_reactions_and_edited_columns", R"(
        CREATE TABLE IF NOT EXISTS message_reactions (
            message_id TEXT NOT NULL DEFAULT '',
            peer_id TEXT NOT NULL DEFAULT '',
            emoji TEXT NOT NULL DEFAULT '',
            PRIMARY KEY (message_id, peer_id, emoji)
        );
        ALTER TABLE messages ADD COLUMN edited INTEGER NOT NULL DEFAULT 0;
        ALTER TABLE messages ADD COLUMN edited_at INTEGER NOT NULL DEFAULT 0;
    )",
         nullptr, true},
    Step{13, "create_contacts_table", R"(
        CREATE TABLE IF NOT EXISTS contacts (
            peer_id TEXT NOT NULL PRIMARY KEY,
            display_name TEXT NOT NULL DEFAULT '',
            added_at INTEGER NOT NULL DEFAULT 0
        );
    )",
         nullptr},
    Step{14, "create_cr_sync_state_table", R"(
        CREATE TABLE IF NOT EXISTS cr_sync_state (
            peer_id TEXT NOT NULL PRIMARY KEY,
            site_id TEXT NOT NULL DEFAULT '',
            last_seen_version INTEGER NOT NULL DEFAULT 0
        );
    )",
         nullptr},
    Step{15, "add_contact_status_direction", R"(
        ALTER TABLE contacts ADD COLUMN status TEXT NOT NULL DEFAULT 'accepted';
        ALTER TABLE contacts ADD COLUMN direction TEXT NOT NULL DEFAULT 'outgoing';
    )",
         nullptr},
    Step{16, "add_deleted_at_column", R"(
        ALTER TABLE deleted_messages ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0;
        UPDATE deleted_messages SET deleted_at = strftime('%s', 'now') WHERE deleted_at = 0;
    )",
         nullptr},
    Step{17, "add_delivered_column", nullptr, &migrate_v17_delivered},
    Step{18, "add_group_creator_column",
         "ALTER TABLE groups ADD COLUMN creator_peer_id TEXT NOT NULL DEFAULT '';", nullptr},
    Step{19, "add_known_keys_display_name",
         "ALTER TABLE known_keys ADD COLUMN display_name TEXT NOT NULL DEFAULT '';", nullptr},
    Step{20, "add_expires_at_column",
         "ALTER TABLE messages ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;", nullptr, true},
    Step{21, "create_fts5_table", R"(CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5(
                message_id UNINDEXED,
                plaintext_body,
                sender_name,
                timestamp UNINDEXED
            );)",
         nullptr},
    Step{22, "create_crash_reports_and_settings", R"(
        CREATE TABLE IF NOT EXISTS crash_reports (
            id TEXT NOT NULL PRIMARY KEY,
            timestamp INTEGER NOT NULL DEFAULT 0,
            error TEXT NOT NULL DEFAULT '',
            stack TEXT NOT NULL DEFAULT '',
            app_version TEXT NOT NULL DEFAULT '',
            os TEXT NOT NULL DEFAULT '',
            source TEXT NOT NULL DEFAULT ''
        );
        CREATE TABLE IF NOT EXISTS app_settings (
            key TEXT NOT NULL PRIMARY KEY,
            value TEXT NOT NULL DEFAULT ''
        );
    )",
         nullptr},
    Step{23, "add_encrypted_contact_storage", R"(
        ALTER TABLE contacts ADD COLUMN encrypted_data BLOB NOT NULL DEFAULT '';
        ALTER TABLE contacts ADD COLUMN is_encrypted INTEGER NOT NULL DEFAULT 0;
    )",
         nullptr},
    Step{24, "rebuild_message_fts", nullptr, &migrate_v24_rebuild_message_fts},
    Step{25, "set_aside_plaintext_message_fts", nullptr, &migrate_v25_set_aside_message_fts},
};

// There are 23 entries although the last version is 25, since numbers 2 and 6 have no step. The
// count has to change together with the list, so an entry dropped or added by accident stops the
// build.
static_assert(kSteps.size() == 23);

// Runs `sql` inside an open transaction, mapping a failure to `format` and rolling back.
template <typename... Args>
void run_or_rollback(Connection& conn, const char* sql,
                     fmt::format_string<Args..., std::string> format, Args&&... args) {
  try {
    conn.exec(sql);
  } catch (const SqliteError& e) {
    // The rollback may itself fail, for instance when SQLite has already ended the transaction
    // because of the first error. That second failure is swallowed so that the original one is
    // reported.
    try {
      conn.exec("ROLLBACK");
    } catch (const SqliteError&) {
    }
    // SQLite's message is always the last argument, so a format needs one placeholder for each of
    // args and a final one for the text: version 8 gives "migration v8 failed: ...".
    fail(format, std::forward<Args>(args)..., std::string(e.what()));
  }
}

void apply_sql_step(Connection& conn, const Step& step) {
  // The flag is tested first, so _crr_meta is queried only for steps that alter messages.
  const bool crr = step.alters_messages && messages_is_crr(conn);
  try {
    // A deferred transaction takes no lock yet; a busy database therefore shows up as a failure of
    // a later statement, which run_or_rollback handles. Nothing needs rolling back if BEGIN itself
    // fails.
    conn.exec("BEGIN DEFERRED");
  } catch (const SqliteError& e) {
    fail("migration v{} failed to begin transaction: {}", step.version, e.what());
  }
  if (crr) {
    // cr-sqlite keeps its own triggers and bookkeeping for a replicated table. This call and
    // crsql_commit_alter must enclose the ALTER, within the same transaction, so that they are
    // brought in line with the new columns.
    run_or_rollback(conn, "SELECT crsql_begin_alter('messages');",
                    "migration v{} crsql_begin_alter failed: {}", step.version);
  }
  run_or_rollback(conn, step.sql, "migration v{} failed: {}", step.version);
  if (crr) {
    run_or_rollback(conn, "SELECT crsql_commit_alter('messages');",
                    "migration v{} crsql_commit_alter failed: {}", step.version);
  }
  std::string set_version = fmt::format("PRAGMA user_version = {};", step.version);
  run_or_rollback(conn, set_version.c_str(), "migration v{} failed to set user_version: {}",
                  step.version);
  run_or_rollback(conn, "COMMIT", "migration v{} failed to commit: {}", step.version);
}

}  // namespace

std::span<const Step> steps() {
  return kSteps;
}

// A new database reports 0, which makes run apply the whole list.
std::uint32_t get_version(Connection& conn) {
  try {
    Stmt stmt = conn.prepare("PRAGMA user_version;");
    if (!stmt.step()) return 0;
    return static_cast<std::uint32_t>(stmt.int64(0));
  } catch (const SqliteError& e) {
    fail("failed to read user_version: {}", e.what());
  }
}

void run(Connection& conn, std::ostream& log) {
  run(conn, log, steps());
}

void run(Connection& conn, std::ostream& log, std::span<const Step> list) {
  const std::uint32_t start = get_version(conn);
  for (const Step& step : list) {
    // The comparison uses the version read before the loop. Starting at 23, steps 24 and 25 run;
    // starting at 5, the next one is 7.
    if (step.version <= start) continue;
    log << fmt::format("[db] applying migration v{}: {}", step.version, step.name) << std::endl;
    // A null sql selects the function, so each step needs one of the two. A function gets no
    // transaction from here: it must begin, set user_version and commit by itself.
    if (step.sql != nullptr) {
      apply_sql_step(conn, step);
    } else {
      step.function(conn);
    }
  }
  const std::uint32_t end = get_version(conn);
  if (end == start) {
    // back() is undefined on an empty span, which a caller of this overload may pass.
    log << fmt::format("[db] schema up to date at v{}", list.empty() ? 0 : list.back().version)
        << std::endl;
    return;
  }
  // Counts list entries instead of subtracting versions, because the numbering has gaps: going
  // from 0 to 25 logs 23 applied.
  std::size_t applied = 0;
  for (const Step& step : list) {
    if (step.version > start && step.version <= end) ++applied;
  }
  log << fmt::format("[db] migrations complete: v{} -> v{} ({} applied)", start, end, applied)
      << std::endl;
}

bool messages_is_crr(Connection& conn) {
  try {
    Stmt stmt = conn.prepare("SELECT enabled FROM _crr_meta WHERE table_name = 'messages'");
    return stmt.step() && stmt.int64(0) != 0;
  } catch (const SqliteError&) {
    // Before the first run_crr the table does not exist and prepare throws, which here means "not
    // replicated". Any other SQLite error gives the same answer, as does a missing row.
    return false;
  }
}

void migrate_v17_delivered(Connection& conn) {
  const bool crr = messages_is_crr(conn);
  try {
    conn.exec("BEGIN DEFERRED");
  } catch (const SqliteError& e) {
    fail("migration v17 failed to begin transaction: {}", e.what());
  }
  if (crr) {
    run_or_rollback(conn, "SELECT crsql_begin_alter('messages');",
                    "migration v17 crsql_begin_alter failed: {}");
  }
  // Rows already stored are set to 1, while the column default of 0 applies to rows inserted
  // later. The UPDATE stays inside the cr-sqlite bracket along with the ALTER.
  run_or_rollback(conn,
                  "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;\n"
                  "UPDATE messages SET delivered = 1;",
                  "migration v17 failed: {}");
  if (crr) {
    run_or_rollback(conn, "SELECT crsql_commit_alter('messages');",
                    "migration v17 crsql_commit_alter failed: {}");
  }
  // The number must equal the version of this function's entry in kSteps. A lower one would make
  // the next run repeat the ALTER and fail on the existing column.
  run_or_rollback(conn, "PRAGMA user_version = 17;",
                  "migration v17 failed to set user_version: {}");
  run_or_rollback(conn, "COMMIT", "migration v17 failed to commit: {}");
}

void migrate_v24_rebuild_message_fts(Connection& conn) {
  try {
    conn.exec("BEGIN DEFERRED");
  } catch (const SqliteError& e) {
    fail("migration v24 failed to begin transaction: {}", e.what());
  }
  // The options of an FTS5 table are fixed when it is created, so adding prefix indexes for 1 to 3
  // characters takes a new table and a copy. The old table is renamed first because
  // insert_index_row writes to the name message_fts.
  run_or_rollback(conn,
                  "ALTER TABLE message_fts RENAME TO message_fts_old;\n"
                  "CREATE VIRTUAL TABLE message_fts USING fts5(\n"
                  "    message_id UNINDEXED,\n"
                  "    plaintext_body,\n"
                  "    sender_name,\n"
                  "    timestamp UNINDEXED,\n"
                  "    prefix = '1 2 3'\n"
                  ");",
                  "migration v24 failed: {}");
  // Oldest first, each row through the index's own writer, which gives it its time's rowid.
  try {
    // Rows with equal timestamps keep their former order through rowid. The statement is confined
    // to this try block so that it is gone before the old table is dropped; SQLite refuses to drop
    // a table that is still being read.
    Stmt rows = conn.prepare(
        "SELECT message_id, plaintext_body, sender_name, timestamp FROM message_fts_old "
        "ORDER BY timestamp, rowid");
    while (rows.step()) {
      insert_index_row(conn, {rows.text(0), rows.text(1), rows.text(2), rows.int64(3)});
    }
  } catch (const SqliteError& e) {
    try {
      conn.exec("ROLLBACK");
    } catch (const SqliteError&) {
    }
    fail("migration v24 failed: {}", e.what());
  }
  // Still in the same transaction, so the old index disappears only if the complete copy is
  // committed with it.
  run_or_rollback(conn, "DROP TABLE message_fts_old;", "migration v24 failed: {}");
  run_or_rollback(conn, "PRAGMA user_version = 24;",
                  "migration v24 failed to set user_version: {}");
  run_or_rollback(conn, "COMMIT", "migration v24 failed to commit: {}");
}

void migrate_v25_set_aside_message_fts(Connection& conn) {
  bool has_rows = false;
  try {
    // IMMEDIATE takes the write lock at once, so no other connection can add rows between the
    // check below and the rename or drop that depends on it.
    conn.exec("BEGIN IMMEDIATE");
  } catch (const SqliteError& e) {
    fail("migration v25 failed to begin transaction: {}", e.what());
  }
  try {
    // A missing table leaves has_rows false, and the DROP IF EXISTS chosen for that case then does
    // nothing. Naming main keeps the check and the change off a table of the same name in a
    // temporary or attached database. Both statements end with this block, before the table is
    // altered.
    Stmt table = conn.prepare(
        "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'message_fts'");
    if (table.step()) {
      Stmt any = conn.prepare("SELECT 1 FROM main.message_fts LIMIT 1");
      has_rows = any.step();
    }
  } catch (const SqliteError& e) {
    try {
      conn.exec("ROLLBACK");
    } catch (const SqliteError&) {
    }
    fail("migration v25 failed: {}", e.what());
  }
  // An index with rows waits, renamed, for the first unlock, which moves it into the encrypted
  // index (see Database::open_search); an empty one has nothing to keep.
  run_or_rollback(conn,
                  has_rows ? "ALTER TABLE main.message_fts RENAME TO message_fts_plain;"
                           : "DROP TABLE IF EXISTS main.message_fts;",
                  "migration v25 failed: {}");
  run_or_rollback(conn, kSearchRemovalsSql, "migration v25 failed: {}");
  run_or_rollback(conn, "PRAGMA user_version = 25;",
                  "migration v25 failed to set user_version: {}");
  run_or_rollback(conn, "COMMIT", "migration v25 failed to commit: {}");
}

void run_crr(Connection& conn) {
  try {
    conn.exec(kCrrMetaSql);
  } catch (const SqliteError& e) {
    fail("crr meta table creation failed: {}", e.what());
  }
  // Makes repeated calls harmless: once the flag is stored, the conversion is not attempted again.
  if (messages_is_crr(conn)) return;
  try {
    // Needs the messages table to exist and the cr-sqlite functions to be loaded on this
    // connection.
    conn.exec("SELECT crsql_as_crr('messages');");
  } catch (const SqliteError& e) {
    fail("crsql_as_crr('messages') failed: {}", e.what());
  }
  try {
    // Written only after the conversion succeeded. If it came first and the conversion failed,
    // messages_is_crr would report true, later calls would skip the conversion, and steps would
    // call crsql_begin_alter on an ordinary table. REPLACE also overwrites an existing row whose
    // enabled is 0.
    conn.exec("INSERT OR REPLACE INTO _crr_meta (table_name, enabled) VALUES ('messages', 1)");
  } catch (const SqliteError& e) {
    fail("crr meta update failed: {}", e.what());
  }
}

}  // namespace lumafern::db::migrations
