/*
 * Holds the database, its read connections and the identity, and chooses which connection a thread
 * works on. The writer is registered first; readers open on its path, and a ReaderScope points the
 * current thread at one of them. The readers' search index follows the writer's, through
 * detach_readers and sync_readers, which touch the readers without a lock of their own.
 */
#include "app/state.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "app/config.h"
#include "crypto/utf8.h"

namespace lumafern {

AppState::AppState(DataDirFn data_dir) : data_dir_(std::move(data_dir)) {}

AppState::AppState(std::filesystem::path data_dir)
    : data_dir_([dir = std::move(data_dir)] { return dir; }) {}

AppState::~AppState() = default;

void AppState::register_db(db::Database database) {
  if (db_) throw InternalError("DbState registered twice");
  db_ = std::make_unique<PoisonLock<db::Database>>(std::move(database));
}

thread_local db::Database* AppState::current_reader_ = nullptr;

void AppState::open_readers(std::size_t count) {
  if (!db_) throw InternalError("database state is not registered");
  auto path = db_->with([](db::Database& db) { return db.path(); });
  for (std::size_t i = 0; i < count; ++i) {
    readers_.push_back(std::make_unique<db::Database>(db::Database::open_reader(path)));
  }
}

AppState::ReaderScope::ReaderScope(AppState& state, std::size_t index)
    : previous_(current_reader_) {
  // at() throws for a bad index before the pointer changes. Nested scopes unwind in reverse, each
  // restoring what it found.
  current_reader_ = state.readers_.at(index).get();
}

AppState::ReaderScope::~ReaderScope() {
  current_reader_ = previous_;
}

void AppState::detach_readers() {
  for (auto& reader : readers_) {
    try {
      // A CommandError is logged and the loop goes on, so one failing reader does not leave the
      // index open on the rest.
      reader->close_search();
    } catch (const CommandError& e) {
      std::cerr << "[db] reader: " << e.what() << std::endl;
    }
  }
}

void AppState::sync_readers() {
  if (readers_.empty()) return;
  // The database lock first, then the identity's, as everywhere.
  with_db([&](db::Database& writer) {
    if (!writer.search_open()) return detach_readers();
    // The key is handed out of the lambda, so the identity lock is free again before the readers
    // attach.
    auto key = with_identity(
        [](std::optional<identity::Identity>& held) -> std::optional<crypto::Secret<32>> {
          if (!held) return std::nullopt;
          return held->search_index_key();
        });
    if (!key) return detach_readers();
    for (auto& reader : readers_) {
      try {
        reader->attach_search(key->span());
      } catch (const CommandError& e) {
        std::cerr << "[db] reader: " << e.what() << std::endl;
      }
    }
  });
}

std::filesystem::path resolve_data_dir() {
  if (const char* dir = std::getenv("LUMAFERN_DATA_DIR"); dir && !crypto::utf8_error(dir)) {
    return std::filesystem::path(dir);
  }
  std::filesystem::path base;
  // An empty variable counts as unset, so the next choice is tried.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return ".";
  }
  return base / config::kAppIdentifier;
}

}  // namespace lumafern
