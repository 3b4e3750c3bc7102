#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace lumafern::db {

// Where each message's row lives in message_fts. message_id is an UNINDEXED column of the
// FTS5 table, so finding a message's row by id reads every row; this map lets re-indexing go
// straight to the row by rowid. Keys are a 64-bit hash of the message id (a hit is confirmed
// by reading the row, so colliding ids only cost an extra read). Built on first use by one scan
// and kept current by the message store, the only writer of message_fts (index_message and the
// deletions).
class FtsRowMap {
 public:
  using Rows = std::unordered_multimap<std::uint64_t, std::int64_t>;

  static std::uint64_t key(std::string_view message_id) {
    return std::hash<std::string_view>{}(message_id);
  }

  bool built() const { return built_; }
  // The value of "PRAGMA data_version" when the map was built: a different value later means
  // another connection committed, possibly to message_fts, and the map must be rebuilt.
  std::int64_t data_version() const { return data_version_; }
  void mark_built(std::int64_t data_version) {
    built_ = true;
    data_version_ = data_version;
  }
  // Forgets everything; the next use scans the table again.
  void drop() {
    rows_.clear();
    built_ = false;
  }

  Rows& rows() { return rows_; }

 private:
  Rows rows_;
  bool built_ = false;
  std::int64_t data_version_ = 0;
};

}  // namespace lumafern::db
