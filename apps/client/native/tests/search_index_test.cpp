// The encrypted search index: what reaches the disk, its key, and its life with the identity.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "crypto_fixture.h"
#include "db/message_store.h"
#include "db/migrations.h"
#include "identity/identity.h"
#include "test_support.h"

namespace lumafern {
namespace {

namespace fs = std::filesystem;
using testing::fx;

// Words that occur nowhere else, so finding one in a file can only mean a leak.
const std::vector<std::string> kWords = {"quokkamarmalade", "zephyrlantern", "blauwalgarten",
                                         "brontosaurgift", "ŽluťoučkýKůň"};

// Every file of the directory whose bytes contain the word, as "file: word" lines.
std::vector<std::string> leaks(const fs::path& dir, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = testing::read_all(entry.path());
    for (const auto& word : words) {
      if (bytes.find(word) != std::string::npos) {
        out.push_back(entry.path().filename().string() + ": " + word);
      }
    }
  }
  return out;
}

std::int64_t scalar(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  return stmt.step() ? stmt.int64(0) : -1;
}

class SearchIndex : public testing::BackendFixture {
 protected:
  void index(const std::string& id, const std::string& body, std::int64_t ts = 1700000000000) {
    invoke("db_index_message", {{"message",
                                 {{"messageId", id},
                                  {"plaintextBody", body},
                                  {"senderName", "Alice"},
                                  {"timestamp", ts}}}});
  }
  std::size_t hits(const std::string& query) {
    return invoke("db_search_messages", {{"query", query}}).size();
  }
  void index_words() {
    for (std::size_t i = 0; i < kWords.size(); ++i) {
      index("m" + std::to_string(i), "we met near the " + kWords[i] + " yesterday",
            1700000000000 + static_cast<std::int64_t>(i) * 1000);
    }
  }
  void set_up_alice() {
    invoke(
        "setup_identity",
        {{"username", "alice"}, {"password", fx("alice", "password")}, {"displayName", "Alice"}});
  }
};

// While the index is open, searching finds every word (whole, and by the prefix being typed),
// yet no file of the data directory holds one, the WAL included.
TEST_F(SearchIndex, FilesHoldNoIndexedWordWhileSearchFindsThem) {
  testing::open_test_search(*backend_);
  index_words();
  for (const auto& word : kWords) {
    EXPECT_EQ(hits(word), 1u) << word;
    Json found = invoke("db_search_messages", {{"query", "\"" + word.substr(0, 4) + "\"*"}});
    ASSERT_EQ(found.size(), 1u) << word;
    EXPECT_NE(found[0]["snippet"].get<std::string>().find("<mark>"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(dir_ / "search.db-wal"));
  EXPECT_EQ(leaks(dir_.path(), kWords), std::vector<std::string>{});
}

TEST_F(SearchIndex, WrongKeyRefusesToOpenIt) {
  testing::open_test_search(*backend_);
  index_words();
  auto other_key = testing::kTestSearchKey;
  other_key[0] ^= 1;
  backend_->state.with_db([&](db::Database& d) {
    d.close_search();
    auto error = testing::error_of([&] { d.open_search(other_key); });
    EXPECT_TRUE(error.starts_with("search index open failed: ")) << error;
    EXPECT_FALSE(d.search_open());
  });
  EXPECT_EQ(error_of("db_search_messages", {{"query", kWords[0]}}), db::kSearchLockedError);
  testing::open_test_search(*backend_);
  EXPECT_EQ(hits(kWords[0]), 1u);
}

// Before unlock the index is closed and says so; unlocking opens it with the identity's key,
// reset closes it and deletes it, and an unlock after a restart finds what was indexed.
TEST_F(SearchIndex, OpensAtUnlockAndClosesWithTheIdentity) {
  for (const char* command : {"db_search_messages", "db_index_message"}) {
    Json args = {
        {"query", "x"},
        {"message",
         {{"messageId", "m"}, {"plaintextBody", "x"}, {"senderName", ""}, {"timestamp", 1}}}};
    EXPECT_EQ(error_of(command, args), "Search index is locked: unlock the identity first");
  }
  set_up_alice();
  index_words();
  EXPECT_EQ(hits(kWords[1]), 1u);

  // A restart: locked until unlocked; a deletion meanwhile takes the message's row out at unlock.
  backend_ = std::make_unique<Backend>(dir_.path());
  backend_->state.register_db(db::open_database({dir_.path(), {}}, log_));
  EXPECT_EQ(error_of("db_search_messages", {{"query", kWords[1]}}), db::kSearchLockedError);
  invoke("db_delete_single_message", {{"id", "m2"}});
  invoke("unlock_identity", {{"password", fx("alice", "password")}});
  EXPECT_EQ(hits(kWords[1]), 1u);
  EXPECT_EQ(hits(kWords[2]), 0u);

  invoke("reset_identity");
  EXPECT_EQ(error_of("db_search_messages", {{"query", kWords[1]}}), db::kSearchLockedError);
  EXPECT_FALSE(fs::exists(dir_ / "search.db"));
}

// Rotation encrypts the index again under the new identity's key: it keeps its rows, and the
// old key no longer opens it.
TEST_F(SearchIndex, RotationReKeysTheIndex) {
  set_up_alice();
  index_words();
  const auto& rot = testing::crypto_fixture()["rotation"];
  invoke("rotate_identity", {{"currentPassword", fx("alice", "password")},
                             {"newUsername", rot["new_username"]},
                             {"newPassword", rot["new_password"]}});
  for (const auto& word : kWords) EXPECT_EQ(hits(word), 1u) << word;

  // The index as the old identity's key would open it: refused. The new one opens it.
  const auto secret = crypto::from_hex(fx("alice", "secret_hex"));
  auto alice =
      identity::Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(secret.data(), 32));
  backend_->state.with_db([&](db::Database& d) {
    auto error = testing::error_of([&] { d.open_search(alice.search_index_key().span()); });
    EXPECT_TRUE(error.starts_with("search index open failed: ")) << error;
  });
  backend_ = std::make_unique<Backend>(dir_.path());
  backend_->state.register_db(db::open_database({dir_.path(), {}}, log_));
  invoke("unlock_identity", {{"password", rot["new_password"]}});
  for (const auto& word : kWords) EXPECT_EQ(hits(word), 1u) << word;
}

// An index that the identity's key does not open (left by an identity that is gone) does not
// stop the unlock: a new, empty one takes its place and the history is indexed again.
TEST_F(SearchIndex, IndexOfAnotherKeyIsReplacedAtUnlock) {
  testing::open_test_search(*backend_);
  index_words();
  backend_->state.with_db([](db::Database& d) {
    d.conn().exec("INSERT INTO messages (id, body) VALUES ('01A', 'sealed')");
  });
  invoke("db_set_app_setting", {{"key", "search_indexed_through"}, {"value", "01A"}});
  backend_->state.with_db([](db::Database& d) { d.close_search(); });
  set_up_alice();
  EXPECT_EQ(hits(kWords[0]), 0u);
  EXPECT_TRUE(invoke("db_get_app_setting", {{"key", "search_indexed_through"}}).is_null());
}

// A database of schema 24 keeps its index in the clear. Opening it sets the index aside; the
// first unlock moves the rows into the encrypted index, and then neither the database nor its
// WAL holds a word of them.
TEST(SearchIndexMigration, PlaintextIndexMovesOutAndLeavesNoWordBehind) {
  testing::TempDir dir;
  {
    auto conn = db::Connection::open(dir / "lumafern.db");
    conn.exec("PRAGMA journal_mode = WAL");
    std::vector<db::migrations::Step> to_24;
    for (const auto& step : db::migrations::steps()) {
      if (step.version <= 24) to_24.push_back(step);
    }
    std::ostringstream ignored;
    db::migrations::run(conn, ignored, to_24);
    // Rows written, deleted and written again, so that old page images pile up in the WAL.
    conn.exec("PRAGMA wal_autocheckpoint = 0");
    for (std::size_t i = 0; i < kWords.size(); ++i) {
      db::insert_index_row(conn, {"m" + std::to_string(i), "about the " + kWords[i], "Alice",
                                  1700000000000 + static_cast<std::int64_t>(i)});
    }
    conn.exec("DELETE FROM message_fts WHERE message_id = 'm0'");
    db::insert_index_row(conn, {"m0", "about the " + kWords[0], "Alice", 1700000000000});
    conn.exec("INSERT INTO messages (id, body) VALUES ('m4', 'sealed')");
  }
  ASSERT_FALSE(leaks(dir.path(), kWords).empty());

  Backend backend(dir.path());
  std::ostringstream log;
  backend.state.register_db(db::open_database({dir.path(), {}}, log));
  EXPECT_NE(log.str().find("[db] applying migration v25: set_aside_plaintext_message_fts"),
            std::string::npos);
  backend.invoke("db_delete_single_message", {{"id", "m4"}});  // while locked
  testing::open_test_search(backend);

  for (std::size_t i = 0; i < kWords.size(); ++i) {
    Json found = backend.invoke("db_search_messages", {{"query", kWords[i]}});
    EXPECT_EQ(found.size(), i == 4 ? 0u : 1u) << kWords[i];
  }
  EXPECT_EQ(leaks(dir.path(), kWords), std::vector<std::string>{});
  backend.state.with_db([](db::Database& d) {
    EXPECT_EQ(
        scalar(d.conn(), "SELECT count(*) FROM main.sqlite_master WHERE name LIKE 'message_fts%'"),
        0);
    EXPECT_EQ(scalar(d.conn(), "SELECT count(*) FROM search_index_removals"), 0);
  });
}

}  // namespace
}  // namespace lumafern
