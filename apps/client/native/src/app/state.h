#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/errors.h"
#include "app/poison_lock.h"
#include "db/database.h"
#include "identity/identity.h"

namespace lumafern {

// The backend's state: the data directory resolver, `DbState` (registered once the database is
// open) and `IdentityState` (empty until an identity is set up or unlocked).
class AppState {
 public:
  using DataDirFn = std::function<std::filesystem::path()>;

  explicit AppState(DataDirFn data_dir);
  // A state whose data directory is fixed (tests, tools).
  explicit AppState(std::filesystem::path data_dir);
  ~AppState();

  // Resolved on every use, as the environment may change between commands.
  std::filesystem::path data_dir() const { return data_dir_(); }

  // Registers `DbState`. Registering twice is a programming error.
  void register_db(db::Database database);
  bool has_db() const { return db_ != nullptr; }

  // Read connections beside the writer, one per read thread: read-only, without cr-sqlite, the
  // search index attached while the writer's is (sync_readers). Needs `DbState`.
  void open_readers(std::size_t count);
  std::size_t reader_count() const { return readers_.size(); }
  // While it lives, with_db on this thread runs on reader `index` instead of the writer.
  class ReaderScope {
   public:
    ReaderScope(AppState& state, std::size_t index);
    ~ReaderScope();
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;

   private:
    db::Database* previous_;
  };
  // Detaches the search index from every reader (before an identity switch).
  void detach_readers();
  // Attaches the search index to every reader when the writer has it open (with the held
  // identity's key), else detaches it. Only while no reader runs.
  void sync_readers();

  // Runs fn(db::Database&) under the database lock, or on this thread's reader inside a
  // ReaderScope. A poisoned lock fails with lock_format (one "{}" for the lock error), on a
  // reader too.
  template <typename Fn>
  decltype(auto) with_db(Fn&& fn, const char* lock_format = "database lock failed: {}") {
    if (!db_) throw InternalError("database state is not registered");
    if (current_reader_) {
      if (db_->poisoned()) {
        throw CommandError(fmt::format(fmt::runtime(lock_format), kPoisonedLockText));
      }
      return std::forward<Fn>(fn)(*current_reader_);
    }
    try {
      return db_->with(
          [&](db::Database& database) -> decltype(auto) { return std::forward<Fn>(fn)(database); });
    } catch (const LockError& e) {
      throw CommandError(fmt::format(fmt::runtime(lock_format), e.what()));
    }
  }

  // Runs fn(std::optional<identity::Identity>&) under the identity lock. A poisoned lock fails
  // with lock_format (by default the lock error's own text).
  template <typename Fn>
  decltype(auto) with_identity(Fn&& fn, const char* lock_format = "{}") {
    try {
      return identity_.with(std::forward<Fn>(fn));
    } catch (const LockError& e) {
      throw CommandError(fmt::format(fmt::runtime(lock_format), e.what()));
    }
  }

  PoisonLock<db::Database>* db_lock() { return db_.get(); }
  PoisonLock<std::optional<identity::Identity>>& identity_lock() { return identity_; }

 private:
  DataDirFn data_dir_;
  std::unique_ptr<PoisonLock<db::Database>> db_;
  std::vector<std::unique_ptr<db::Database>> readers_;
  static thread_local db::Database* current_reader_;
  PoisonLock<std::optional<identity::Identity>> identity_;
};

// The data directory: LUMAFERN_DATA_DIR when set and valid UTF-8, else the per-user data
// directory ($XDG_DATA_HOME or ~/.local/share) + "/com.lumafern.desktop", else ".".
std::filesystem::path resolve_data_dir();

}  // namespace lumafern
