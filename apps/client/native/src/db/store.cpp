#include "db/store.h"

#include "db/store_support.h"

namespace lumafern::db {

namespace {

constexpr std::string_view kKnownKeySelect =
    "SELECT peer_id, x25519_public, first_seen, last_seen, display_name FROM known_keys";

Json known_key_row(const Stmt& s) {
  return Json{{"peerId", s.text(0)},
              {"x25519Public", s.text(1)},
              {"firstSeen", s.int64(2)},
              {"lastSeen", s.int64(3)},
              {"displayName", s.text(4)}};
}

}  // namespace

// Known keys.

void save_known_key(Database& db, const std::string& peer_id, const std::string& x25519_public) {
  run_statement(db.conn(), "upsert known_key failed: {}",
                "INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) "
                "VALUES (?1, ?2, ?3, ?3) "
                "ON CONFLICT(peer_id) DO UPDATE SET x25519_public = ?2, last_seen = ?3",
                peer_id, x25519_public, unix_now());
}

Json get_known_key(Database& db, const std::string& peer_id) {
  Json rows = query_list(
      db.conn(), std::string(kKnownKeySelect) + " WHERE peer_id = ?1",
      [&](Stmt& s) { s.bind(1, peer_id); }, known_key_row);
  return rows.empty() ? Json() : rows.front();
}

Json get_all_known_keys(Database& db) {
  return query_list(db.conn(), kKnownKeySelect, known_key_row);
}

void update_known_key_display_name(Database& db, const std::string& peer_id,
                                   const std::string& display_name) {
  run_statement(db.conn(), "update known_key display_name failed: {}",
                "UPDATE known_keys SET display_name = ?2 WHERE peer_id = ?1", peer_id,
                display_name);
}

void clear_known_keys(Database& db) {
  run_statement(db.conn(), "clear known_keys failed: {}", "DELETE FROM known_keys");
}

// Groups.

void create_group(Database& db, const std::string& id, const std::string& name,
                  const std::vector<std::string>& members, const std::string& creator_peer_id) {
  auto& conn = db.conn();
  // An existing group keeps its name, creation time and creator.
  run_statement(conn, "create group failed: {}",
                "INSERT OR IGNORE INTO groups (id, name, created_at, creator_peer_id) "
                "VALUES (?1, ?2, ?3, ?4)",
                id, name, unix_now(), creator_peer_id);
  // No transaction: members added before a failure stay.
  for (const auto& member : members) {
    run_statement(conn, "add group member failed: {}",
                  "INSERT OR IGNORE INTO group_members (group_id, peer_id) VALUES (?1, ?2)", id,
                  member);
  }
}

Json get_groups(Database& db) {
  auto& conn = db.conn();
  Json groups = query_list(
      conn, "SELECT id, name, created_at, creator_peer_id FROM groups ORDER BY created_at",
      [](const Stmt& s) {
        return Json{{"id", s.text(0)},
                    {"name", s.text(1)},
                    {"createdAt", s.int64(2)},
                    {"members", Json::array()},
                    {"creatorPeerId", s.text(3)}};
      });
  if (groups.empty()) return groups;

  Stmt members;
  try {
    members = conn.prepare("SELECT peer_id FROM group_members WHERE group_id = ?1");
  } catch (const SqliteError& e) {
    fail("prepare members failed: {}", e.what());
  }
  for (auto& group : groups) {
    try {
      members.reset();
      members.bind(1, group["id"].get_ref<const std::string&>());
    } catch (const SqliteError& e) {
      fail("query members failed: {}", e.what());
    }
    auto& list = group["members"];
    try {
      while (members.step()) list.push_back(members.text(0));
    } catch (const SqliteError& e) {
      fail("collect members failed: {}", e.what());
    }
  }
  return groups;
}

void delete_group(Database& db, const std::string& id) {
  auto& conn = db.conn();
  run_statement(conn, "delete group members failed: {}",
                "DELETE FROM group_members WHERE group_id = ?1", id);
  run_statement(conn, "delete group failed: {}", "DELETE FROM groups WHERE id = ?1", id);
  run_statement(conn, "delete group key failed: {}", "DELETE FROM group_keys WHERE group_id = ?1",
                id);
}

void remove_group_member(Database& db, const std::string& group_id, const std::string& peer_id) {
  run_statement(db.conn(), "remove group member failed: {}",
                "DELETE FROM group_members WHERE group_id = ?1 AND peer_id = ?2", group_id,
                peer_id);
}

void save_group_key(Database& db, const std::string& group_id, const std::string& symmetric_key) {
  run_statement(db.conn(), "save group key failed: {}",
                "INSERT OR REPLACE INTO group_keys (group_id, symmetric_key) VALUES (?1, ?2)",
                group_id, symmetric_key);
}

Json get_all_group_keys(Database& db) {
  return query_list(db.conn(), "SELECT group_id, symmetric_key FROM group_keys", [](const Stmt& s) {
    return Json{{"groupId", s.text(0)}, {"symmetricKey", s.text(1)}};
  });
}

// Reactions.

void add_reaction(Database& db, const std::string& message_id, const std::string& emoji,
                  const std::string& peer_id) {
  run_statement(db.conn(), "add reaction failed: {}",
                "INSERT OR IGNORE INTO message_reactions (message_id, peer_id, emoji) "
                "VALUES (?1, ?2, ?3)",
                message_id, peer_id, emoji);
}

void remove_reaction(Database& db, const std::string& message_id, const std::string& emoji,
                     const std::string& peer_id) {
  run_statement(db.conn(), "remove reaction failed: {}",
                "DELETE FROM message_reactions "
                "WHERE message_id = ?1 AND peer_id = ?2 AND emoji = ?3",
                message_id, peer_id, emoji);
}

Json get_all_reactions(Database& db) {
  return query_list(
      db.conn(), "SELECT message_id, peer_id, emoji FROM message_reactions", [](const Stmt& s) {
        return Json{{"messageId", s.text(0)}, {"peerId", s.text(1)}, {"emoji", s.text(2)}};
      });
}

// Settings.

std::optional<std::string> get_app_setting(Database& db, const std::string& key) {
  try {
    Stmt stmt = db.conn().prepare("SELECT value FROM app_settings WHERE key = ?1");
    stmt.bind(1, key);
    if (!stmt.step()) return std::nullopt;
    return stmt.text(0);
  } catch (const SqliteError& e) {
    fail("get app setting failed: {}", e.what());
  }
}

void set_app_setting(Database& db, const std::string& key, const std::string& value) {
  run_statement(db.conn(), "set app setting failed: {}",
                "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value);
}

}  // namespace lumafern::db
