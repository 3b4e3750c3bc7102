#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/args.h"
#include "app/json.h"
#include "db/database.h"
#include "db/sqlite.h"

// The change feed: the backend's window on cr-sqlite's `crsql_changes` for the replicated
// `messages` table, and the per-peer sync positions in `cr_sync_state`.
namespace lumafern::db::sync {

// One row of `crsql_changes` as it travels between devices.
struct CrChange {
  std::string table;
  // The packed primary key as SQLite's quoted blob literal: X'…' in upper-case hex.
  std::string pk;
  std::string cid;
  // The column's value with its SQL type: a string for TEXT, a number for INTEGER and REAL,
  // null for NULL; a BLOB as {"blob": "<hex>"} (upper-case hex written, either case read).
  Json val;
  std::int64_t col_version = 0;
  std::int64_t db_version = 0;
  // The originating site, hex (written upper case).
  std::string site_id;
  std::int64_t cl = 0;
  std::int64_t seq = 0;
};

struct CrSyncStateRow {
  std::string peer_id;
  std::string site_id;
  std::int64_t last_seen_version = 0;
};

Json to_json(const CrChange& change);
Json to_json(const CrSyncStateRow& row);

// The local site id in upper-case hex.
std::string get_site_id(Connection& conn);

// Every change recorded after `since_version` that did not originate at `peer_site_id`, in
// (db_version, seq) order.
std::vector<CrChange> get_changes_since(Connection& conn, const std::string& peer_site_id,
                                        std::int64_t since_version);

// Merges `changes` one by one (no enclosing transaction), removes any message that has a
// tombstone, and returns the highest db_version of the local feed.
std::int64_t apply_changes(Connection& conn, const std::vector<CrChange>& changes);

// The most keys get_changed_messages takes at once.
inline constexpr std::size_t kMaxChangedKeys = 10000;

// The messages behind packed primary keys of `messages` as the feed hands them out (see
// CrChange::pk), for showing what a batch of changes did: {"messages": the stored rows
// (ChatMessageRow records, as get_messages_since lists them), "goneIds": the ids with no row},
// both ordered by id, each id once. Keys that are not quoted blob literals, or that do not
// unpack to a text id, are skipped. More than kMaxChangedKeys fail with "too many keys";
// without the extension the unpacking fails ("failed to unpack key: {}").
Json get_changed_messages(Database& db, const std::vector<std::string>& pks);

void save_cr_sync_state(Connection& conn, const CrSyncStateRow& row);
std::vector<CrSyncStateRow> get_cr_sync_states(Connection& conn);

}  // namespace lumafern::db::sync

namespace lumafern {

template <>
struct Decoder<db::sync::CrChange> {
  static db::sync::CrChange decode(const Json& v);
};

}  // namespace lumafern
