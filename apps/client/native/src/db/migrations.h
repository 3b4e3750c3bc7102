#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>

#include "db/sqlite.h"

namespace lumafern::db::migrations {

inline constexpr std::uint32_t kCurrentVersion = 25;

struct Step {
  std::uint32_t version;
  const char* name;
  const char* sql;                // a batch, or nullptr for a function step
  void (*function)(Connection&);  // used when sql is nullptr
  // The batch adds columns to `messages`: when that table is a CRR, the batch is bracketed by
  // crsql_begin_alter/crsql_commit_alter, or cr-sqlite's triggers stop matching the table.
  bool alters_messages = false;
};

// The ordered list of steps (there are no versions 2 and 6).
std::span<const Step> steps();

// user_version as an unsigned number. Throws CommandError "failed to read user_version: {}".
std::uint32_t get_version(Connection& conn);

// Applies every pending step in order, each in its own transaction with its version.
// Progress lines go to `log`. Throws CommandError with the failed step's message.
void run(Connection& conn, std::ostream& log);
void run(Connection& conn, std::ostream& log, std::span<const Step> list);

// Step 17: adds messages.delivered, bracketed by cr-sqlite's alter calls for a CRR table.
void migrate_v17_delivered(Connection& conn);

// Step 24: message_fts built again, with prefix indexes for the first one to three characters
// of every word (the search box sends the word being typed as a prefix; without them a prefix of
// a letter or two merges the doclists of every word it starts, at every keystroke) and with
// rowids that follow the messages' time (see insert_index_row), the rows copied oldest first.
void migrate_v24_rebuild_message_fts(Connection& conn);

// Step 25: the search index leaves this file, which is not encrypted. A plaintext message_fts
// that holds rows is renamed message_fts_plain (the first unlock moves its rows into the
// encrypted index, drops it and vacuums; its key does not exist before unlock); an empty one is
// dropped. Adds search_index_removals: the ids of messages deleted while the index was locked,
// whose index rows go at the next unlock ("*" stands for every row).
void migrate_v25_set_aside_message_fts(Connection& conn);

// Makes `messages` a CRR once, recorded in _crr_meta. Needs the extension loaded.
void run_crr(Connection& conn);

// True when _crr_meta says `messages` is a CRR.
bool messages_is_crr(Connection& conn);

}  // namespace lumafern::db::migrations
