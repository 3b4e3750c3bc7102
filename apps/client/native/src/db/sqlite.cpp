#include "db/sqlite.h"

#include <cctype>
#include <utility>

namespace lumafern::db {

namespace {

[[noreturn]] void throw_error(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(rc, message ? message : sqlite3_errstr(rc));
}

}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_error(db, rc);
  }
}

Stmt::~Stmt() {
  sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Stmt::check(int rc) {
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer; an empty view (which may have one) is the empty text.
  check(sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Stmt& Stmt::bind_blob(int index, const void* data, std::size_t size) {
  check(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_error(db_, rc);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Stmt::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

std::int64_t Stmt::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Stmt::real(int col) const {
  return sqlite3_column_double(stmt_, col);
}
int Stmt::type(int col) const {
  return sqlite3_column_type(stmt_, col);
}

std::vector<std::uint8_t> Stmt::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

std::string_view Stmt::column_name(int col) const {
  return sqlite3_column_name(stmt_, col);
}
int Stmt::column_count() const {
  return sqlite3_column_count(stmt_);
}

namespace {

sqlite3* open_with(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw SqliteError(rc, message);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Debian's SQLite does not permit extension loading by default: allow it on this
  // connection (C API only; the SQL load_extension() function stays disabled).
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  ensure_unhex(db);
  return db;
}

}  // namespace

Connection Connection::open(const std::filesystem::path& path) {
  return Connection(open_with(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
}

Connection Connection::open_readonly(const std::filesystem::path& path) {
  return Connection(open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
}

Connection::~Connection() {
  close();
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() {
  cache_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::exec(std::string_view sql) {
  std::string owned(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw SqliteError(rc, text);
  }
}

Stmt& Connection::cached(const char* sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    it = cache_.emplace(sql, std::make_unique<Stmt>(db_, sql)).first;
  } else {
    it->second->reset();
  }
  return *it->second;
}

std::string Connection::last_error() const {
  return sqlite3_errmsg(db_);
}
std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unhex(X [, Y]): X decoded from hex; characters in Y may separate digit pairs.
// NULL when X holds anything else, including an odd digit count.
void unhex_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string_view ignore;
  if (argc > 1) {
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const auto* y = sqlite3_value_text(argv[1]);
    ignore = std::string_view(reinterpret_cast<const char*>(y), sqlite3_value_bytes(argv[1]));
  }
  const auto* x = sqlite3_value_text(argv[0]);
  std::string_view in(reinterpret_cast<const char*>(x), sqlite3_value_bytes(argv[0]));
  std::string out;
  out.reserve(in.size() / 2);
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (hex_value(c) < 0) {
      if (ignore.find(static_cast<char>(c)) != std::string_view::npos) {
        ++i;
        continue;
      }
      return sqlite3_result_null(ctx);
    }
    if (i + 1 >= in.size()) return sqlite3_result_null(ctx);
    int lo = hex_value(static_cast<unsigned char>(in[i + 1]));
    if (lo < 0) return sqlite3_result_null(ctx);
    out.push_back(static_cast<char>(hex_value(c) * 16 + lo));
    i += 2;
  }
  sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
}

}  // namespace

void ensure_unhex(sqlite3* db) {
  if (sqlite3_libversion_number() >= 3041000) return;
  int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  sqlite3_create_function_v2(db, "unhex", 1, flags, nullptr, unhex_function, nullptr, nullptr,
                             nullptr);
  sqlite3_create_function_v2(db, "unhex", 2, flags, nullptr, unhex_function, nullptr, nullptr,
                             nullptr);
}

Transaction::Transaction(Connection& conn, const char* begin) : conn_(conn) {
  conn_.exec(begin);
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      conn_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  done_ = true;
}

}  // namespace lumafern::db
