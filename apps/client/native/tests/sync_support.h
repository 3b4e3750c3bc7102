#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "db/sync.h"
#include "test_support.h"

namespace lumafern::testing {

// The cr-sqlite library that scripts/build-crsqlite installed for this build, or empty.
inline std::filesystem::path built_extension() {
  std::error_code ec;
  for (const auto& p : db::default_extension_candidates()) {
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

#define LUMAFERN_REQUIRE_CRSQLITE()                                            \
  if (::lumafern::testing::built_extension().empty())                          \
  GTEST_SKIP() << "cr-sqlite extension not built; run scripts/build-crsqlite " \
                  "build/extensions (scripts/test does)"

// One device: a backend on its own data directory with the cr-sqlite extension loaded.
// Leaving scope runs the exit path, which finalises cr-sqlite before the connection closes.
class Device {
 public:
  explicit Device(const std::filesystem::path& data_dir) : backend_(data_dir) {
    db::StartupOptions options{data_dir, {built_extension()}};
    backend_.state.register_db(db::open_database(options, log_));
    open_test_search(backend_);
  }
  ~Device() { exit(); }

  // Runs the exit path once; returns what it printed (nothing when all went well).
  std::string exit() {
    if (!exited_) {
      exited_ = true;
      shut_down(backend_, exit_log_);
    }
    return exit_log_.str();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Json invoke(std::string_view name, const Json& args = Json::object()) {
    return backend_.invoke(name, args);
  }
  std::string error_of(std::string_view name, const Json& args) {
    try {
      backend_.invoke(name, args);
    } catch (const CommandError& e) {
      return e.what();
    }
    ADD_FAILURE() << "command " << name << " succeeded";
    return "";
  }

  // Runs SQL directly on the device's connection.
  void sql(const std::string& statements) {
    backend_.state.with_db([&](db::Database& db) { db.conn().exec(statements); });
  }
  template <typename Fn>
  decltype(auto) with_conn(Fn&& fn) {
    return backend_.state.with_db(
        [&](db::Database& db) -> decltype(auto) { return fn(db.conn()); });
  }

  std::string site_id() { return invoke("db_get_site_id").get<std::string>(); }

  // Every message row, ordered by id, each column with its SQL type.
  Json messages() {
    return with_conn([](db::Connection& conn) {
      Json rows = Json::array();
      auto stmt = conn.prepare("SELECT * FROM messages ORDER BY id");
      while (stmt.step()) {
        Json row = Json::object();
        for (int i = 0; i < stmt.column_count(); ++i) {
          std::string name(stmt.column_name(i));
          switch (stmt.type(i)) {
            case SQLITE_INTEGER:
              row[name] = stmt.int64(i);
              break;
            case SQLITE_FLOAT:
              row[name] = stmt.real(i);
              break;
            case SQLITE_NULL:
              row[name] = nullptr;
              break;
            default:
              row[name] = stmt.text(i);
          }
        }
        rows.push_back(row);
      }
      return rows;
    });
  }
  std::vector<std::string> message_ids() {
    std::vector<std::string> ids;
    for (const auto& row : messages()) ids.push_back(row["id"].get<std::string>());
    return ids;
  }

  std::string startup_log() const { return log_.str(); }
  Backend& backend() { return backend_; }

 private:
  std::ostringstream log_;
  std::ostringstream exit_log_;
  Backend backend_;
  bool exited_ = false;
};

}  // namespace lumafern::testing
