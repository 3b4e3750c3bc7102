#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "app/run.h"

namespace lumafern::testing {

// A fresh directory under the system temp dir, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("lumafern-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A whole file written, or read back.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error text of a call that must fail with a CommandError, or "<no error>".
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "<no error>";
}

// A fixed key for the search index of a test database, and its opening.
inline constexpr std::array<std::uint8_t, db::kSearchKeySize> kTestSearchKey = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
inline void open_test_search(Backend& backend) {
  backend.state.with_db([](db::Database& d) { d.open_search(kTestSearchKey); });
}
// Attaches a test database's search index to another connection on the same file, as
// "search", with kTestSearchKey.
inline void attach_test_search(db::Connection& conn, const std::filesystem::path& data_dir) {
  auto stmt = conn.prepare("ATTACH DATABASE ?1 AS search KEY ?2");
  std::string key = "raw:";
  key.append(reinterpret_cast<const char*>(kTestSearchKey.data()), kTestSearchKey.size());
  stmt.bind(1, (data_dir / db::kSearchFileName).string()).bind_blob(2, key.data(), key.size());
  stmt.run();
}

// A backend set up on its own temporary data directory, without the cr-sqlite extension.
class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<Backend>(dir_.path());
    db::StartupOptions options{dir_.path(), {}};
    backend_->state.register_db(db::open_database(options, log_));
  }

  Json invoke(std::string_view name, const Json& args = Json::object()) {
    return backend_->invoke(name, args);
  }
  // The error string of a command that must fail.
  std::string error_of(std::string_view name, const Json& args = Json::object()) {
    try {
      backend_->invoke(name, args);
    } catch (const CommandError& e) {
      return e.what();
    }
    ADD_FAILURE() << "command " << name << " succeeded";
    return "";
  }

  TempDir dir_;
  std::ostringstream log_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace lumafern::testing
