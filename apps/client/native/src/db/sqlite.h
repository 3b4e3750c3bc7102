#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumafern::db {

// An SQLite failure; what() is SQLite's own error text.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A prepared statement. Bind by 1-based index; step() returns true while rows remain.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql);  // throws SqliteError
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind_blob(int index, const void* data, std::size_t size);

  // Binds each value in order from index 1.
  template <typename... Ts>
  Stmt& bind_all(const Ts&... values) {
    int index = 1;
    (bind(index++, values), ...);
    return *this;
  }

  bool step();   // throws SqliteError on failure
  void run();    // steps to completion, ignoring rows
  void reset();  // resets and clears bindings, ready for reuse

  std::string text(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  int type(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  bool is_null(int col) const { return type(col) == SQLITE_NULL; }
  std::string_view column_name(int col) const;
  int column_count() const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void check(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection with a cache of prepared statements for hot paths.
class Connection {
 public:
  // Opens read-write, created if missing, URI names allowed, no per-connection mutex,
  // extended result codes, 5000 ms busy timeout, extension loading permitted.
  static Connection open(const std::filesystem::path& path);  // throws SqliteError
  // The same settings, read-only: a reader beside the writer (its database exists already).
  static Connection open_readonly(const std::filesystem::path& path);  // throws SqliteError

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(std::string_view sql);  // runs a batch; throws SqliteError
  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
  // A statement prepared once and kept; reset before it is handed out.
  Stmt& cached(const char* sql);
  // Finalizes every kept statement (before a schema they use is detached).
  void drop_cached() { cache_.clear(); }
  std::string last_error() const;
  std::int64_t changes() const;
  void close();

  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, std::unique_ptr<Stmt>> cache_;
};

// Registers unhex(X) on a connection whose SQLite lacks it (before 3.41).
void ensure_unhex(sqlite3* db);

// RAII transaction: rolls back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& conn, const char* begin = "BEGIN");
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace lumafern::db
