// Message store commands: insertion, lists, delivery levels, deletions with tombstones,
// pruning and full-text search.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <utility>

#include "db/message_store.h"
#include "test_support.h"

namespace lumafern {
namespace {

constexpr const char* kAlice = "aa11";
constexpr const char* kBob = "bb22";
constexpr const char* kCarol = "cc33";

Json message(const std::string& id, const std::string& from, const std::string& to,
             const Json& extra = Json::object()) {
  Json m = {{"id", id},
            {"senderPeerId", from},
            {"senderName", "name-" + from},
            {"recipientPeerId", to},
            {"body", "body of " + id},
            {"timestamp", 1700000000000}};
  for (const auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

std::vector<std::string> ids_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.is_string() ? r.get<std::string>() : r["id"].get<std::string>());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class StoreMessages : public testing::BackendFixture {
 protected:
  bool add(const Json& m) { return invoke("db_add_message", {{"message", m}}).get<bool>(); }

  void sql(const std::string& text) {
    backend_->state.with_db([&](db::Database& d) { d.conn().exec(text); });
  }
  std::int64_t scalar(const std::string& text) {
    return backend_->state.with_db([&](db::Database& d) {
      auto stmt = d.conn().prepare(text);
      stmt.step();
      return stmt.int64(0);
    });
  }

  // Three messages between Alice and Bob (both directions) and one between Alice and Carol.
  void add_conversations() {
    ASSERT_TRUE(add(message("01A", kAlice, kBob)));
    ASSERT_TRUE(add(message("01C", kBob, kAlice)));
    ASSERT_TRUE(add(message("01B", kAlice, kCarol)));
    ASSERT_TRUE(add(message("01D", kAlice, kBob)));
  }
};

TEST_F(StoreMessages, AddStoresDefaultsAndReadsBackTheRowShape) {
  ASSERT_TRUE(add(message("01A", kAlice, kBob)));
  Json rows = invoke("db_get_all_messages");
  ASSERT_EQ(rows.size(), 1u);
  Json expected = Json::parse(R"({"id":"01A","senderPeerId":"aa11","senderName":"name-aa11",
      "recipientPeerId":"bb22","body":"body of 01A","timestamp":1700000000000,
      "encrypted":false,"messageType":"text","replyTo":"","edited":false,"editedAt":0,
      "deliveryStatus":0,"expiresAt":0})");
  EXPECT_EQ(rows[0].dump(), Json(expected).dump());  // key order is part of the record

  ASSERT_TRUE(add(message("01B", kAlice, kBob,
                          {{"encrypted", true},
                           {"messageType", "file-offer"},
                           {"replyTo", "01A"},
                           {"expiresAt", 1800000000000},
                           {"unknownKey", 1}})));
  Json row = invoke("db_get_all_messages")[1];
  EXPECT_EQ(row["encrypted"], true);
  EXPECT_EQ(row["messageType"], "file-offer");
  EXPECT_EQ(row["replyTo"], "01A");
  EXPECT_EQ(row["expiresAt"], 1800000000000);
}

TEST_F(StoreMessages, DuplicateAddReturnsFalseAndLeavesTheRowAlone) {
  ASSERT_TRUE(add(message("01A", kAlice, kBob)));
  invoke("db_mark_delivered", {{"id", "01A"}, {"status", 2}});
  invoke("db_edit_message",
         {{"id", "01A"}, {"newBody", "edited"}, {"encrypted", false}, {"editedAt", 5}});
  Json before = invoke("db_get_all_messages");

  EXPECT_FALSE(add(message("01A", kCarol, kCarol, {{"body", "other"}})));
  EXPECT_EQ(invoke("db_get_all_messages"), before);
}

class StoreMessageBatch : public StoreMessages {
 protected:
  Json add_batch(const Json& messages) {
    return invoke("db_add_messages", {{"messages", messages}});
  }
  // n messages from Alice to Bob, ids b0000, b0001, ...
  static Json numbered(std::size_t n) {
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(message(fmt::format("b{:04d}", i), kAlice, kBob));
    return out;
  }
};

// A batch stores each message as db_add_message does: new ids are inserted with the same
// defaults, a stored id (or one repeated within the batch) is left as it is.
TEST_F(StoreMessageBatch, AddsNewIdsAndLeavesStoredOnesAlone) {
  ASSERT_TRUE(add(message("01B", kAlice, kBob)));
  invoke("db_mark_delivered", {{"id", "01B"}, {"status", 2}});
  Json stored = invoke("db_get_all_messages");

  Json batch = {message("01C", kBob, kAlice, {{"encrypted", true}, {"replyTo", "01B"}}),
                message("01B", kCarol, kCarol, {{"body", "other"}}), message("01A", kAlice, kBob),
                message("01C", kCarol, kCarol, {{"body", "repeat"}})};
  EXPECT_EQ(add_batch(batch), Json({"01C", "01A"}));

  Json rows = invoke("db_get_all_messages");
  ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"01A", "01B", "01C"}));
  EXPECT_EQ(rows[1], stored[0]);
  // The same rows as one-by-one adds of the first occurrences write.
  sql("DELETE FROM messages WHERE id IN ('01A', '01C')");
  ASSERT_TRUE(add(batch[0]));
  ASSERT_TRUE(add(batch[2]));
  EXPECT_EQ(invoke("db_get_all_messages").dump(), rows.dump());

  EXPECT_EQ(add_batch(Json::array()), Json::array());
  EXPECT_EQ(add_batch(batch), Json::array());  // all stored now
}

TEST_F(StoreMessageBatch, RefusedBatchesWriteNothing) {
  EXPECT_EQ(add_batch(numbered(db::kMaxMessageBatch)).size(), db::kMaxMessageBatch);
  sql("DELETE FROM messages");

  struct Case {
    const char* name;
    Json messages;
    std::string error;
  };
  Json bad_payload = numbered(3);
  bad_payload[2].erase("senderPeerId");
  const Case cases[] = {
      {"over the limit", numbered(db::kMaxMessageBatch + 1), "too many messages"},
      {"payload error", bad_payload,
       "invalid args `messages` for command `db_add_messages`: missing field `senderPeerId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of("db_add_messages", {{"messages", c.messages}}), c.error);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  }
}

TEST_F(StoreMessageBatch, FailedInsertRollsTheWholeBatchBack) {
  ASSERT_TRUE(add(message("01A", kAlice, kBob)));
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'b0002' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of("db_add_messages", {{"messages", numbered(4)}}), "insert failed: refused");
  EXPECT_EQ(ids_of(invoke("db_get_all_messages")), std::vector<std::string>{"01A"});
  // No transaction is left open, and the same batch goes in once nothing refuses it.
  EXPECT_TRUE(backend_->state.with_db(
      [](db::Database& d) { return sqlite3_get_autocommit(d.conn().raw()); }));
  sql("DROP TRIGGER refuse");
  EXPECT_EQ(add_batch(numbered(4)), Json({"b0000", "b0001", "b0002", "b0003"}));
}

TEST_F(StoreMessages, PayloadTypeErrorsAreArgumentErrors) {
  struct Case {
    Json message;
    const char* error;
  };
  const Case cases[] = {
      {message("x", kAlice, kBob, {{"expiresAt", nullptr}}),
       "invalid args `message` for command `db_add_message`: invalid type: null, expected i64"},
      {message("x", kAlice, kBob, {{"timestamp", "5"}}),
       "invalid args `message` for command `db_add_message`: invalid type: string \"5\", "
       "expected i64"},
      {Json{{"id", "x"}},
       "invalid args `message` for command `db_add_message`: missing field `senderPeerId`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("db_add_message", {{"message", c.message}}), c.error);
  }
  EXPECT_EQ(invoke("db_get_all_messages").size(), 0u);
}

TEST_F(StoreMessages, ListsFollowIdOrderAndConversation) {
  add_conversations();
  EXPECT_EQ(ids_of(invoke("db_get_all_messages")),
            (std::vector<std::string>{"01A", "01B", "01C", "01D"}));

  EXPECT_EQ(ids_of(invoke("db_get_messages_since", {{"lastId", ""}})).size(), 4u);
  EXPECT_EQ(ids_of(invoke("db_get_messages_since", {{"lastId", "01B"}})),
            (std::vector<std::string>{"01C", "01D"}));
  EXPECT_TRUE(invoke("db_get_messages_since", {{"lastId", "01D"}}).empty());
  // Only the newest, still oldest first.
  EXPECT_EQ(ids_of(invoke("db_get_messages_since", {{"lastId", "01A"}, {"newest", 2}})),
            (std::vector<std::string>{"01C", "01D"}));
  EXPECT_EQ(ids_of(invoke("db_get_messages_since", {{"lastId", ""}, {"newest", 9}})).size(), 4u);
  EXPECT_EQ(error_of("db_get_messages_since", {{"lastId", ""}, {"newest", 0}}),
            "newest must be at least 1, got 0");

  const std::vector<std::string> ab = {"01A", "01C", "01D"};
  EXPECT_EQ(ids_of(invoke("db_get_messages", {{"peerId1", kAlice}, {"peerId2", kBob}})), ab);
  EXPECT_EQ(ids_of(invoke("db_get_messages", {{"peerId1", kBob}, {"peerId2", kAlice}})), ab);
  EXPECT_EQ(ids_of(invoke("db_get_message_ids", {{"peerId1", kBob}, {"peerId2", kAlice}})), ab);
}

TEST_F(StoreMessages, MissingMessagesLeaveOutKnownIds) {
  add_conversations();
  auto missing = [&](const Json& known) {
    return ids_of(invoke("db_get_missing_messages",
                         {{"peerId1", kAlice}, {"peerId2", kBob}, {"knownIds", known}}));
  };
  EXPECT_EQ(missing(Json::array()), (std::vector<std::string>{"01A", "01C", "01D"}));
  EXPECT_EQ(missing({"01C"}), (std::vector<std::string>{"01A", "01D"}));
  EXPECT_TRUE(missing({"01A", "01C", "01D"}).empty());
  // Ids of another conversation, and text that looks like SQL, change nothing.
  EXPECT_EQ(missing({"01B", "') OR 1=1 --"}), (std::vector<std::string>{"01A", "01C", "01D"}));
}

TEST_F(StoreMessages, KnownIdsAboveTheParameterLimitFailCleanly) {
  add_conversations();
  // Lower the connection's host-parameter limit so the test does not need a huge list.
  backend_->state.with_db(
      [](db::Database& d) { sqlite3_limit(d.conn().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 50); });
  Json known = Json::array();
  for (int i = 0; i < 48; ++i) known.push_back("id" + std::to_string(i));
  Json args = {{"peerId1", kAlice}, {"peerId2", kBob}, {"knownIds", known}};
  EXPECT_EQ(invoke("db_get_missing_messages", args).size(), 3u);  // 50 parameters: allowed

  args["knownIds"].push_back("one-too-many");
  EXPECT_EQ(error_of("db_get_missing_messages", args),
            "prepare failed: variable number must be between ?1 and ?50");
  // The database stays usable.
  EXPECT_EQ(invoke("db_get_all_messages").size(), 4u);
}

TEST_F(StoreMessages, EditSetsBodyAndEditTime) {
  add(message("01A", kAlice, kBob));
  invoke("db_edit_message",
         {{"id", "01A"}, {"newBody", "cafe01"}, {"encrypted", true}, {"editedAt", 1234}});
  invoke("db_edit_message",
         {{"id", "nope"}, {"newBody", "x"}, {"encrypted", false}, {"editedAt", 1}});
  Json row = invoke("db_get_all_messages")[0];
  EXPECT_EQ(row["body"], "cafe01");
  EXPECT_EQ(row["encrypted"], true);
  EXPECT_EQ(row["edited"], true);
  EXPECT_EQ(row["editedAt"], 1234);
}

TEST_F(StoreMessages, DeliveryLevelOnlyRises) {
  add(message("01A", kAlice, kBob));
  add(message("01B", kAlice, kBob));
  add(message("01C", kAlice, kBob));
  invoke("db_mark_delivered", {{"id", "01A"}, {"status", 3}});
  invoke("db_mark_delivered", {{"id", "01A"}, {"status", 1}});
  invoke("db_mark_delivered", {{"id", "missing"}, {"status", 1}});
  invoke("db_mark_delivered_batch", {{"ids", {"01A", "01B", "missing"}}, {"status", 2}});
  invoke("db_mark_delivered_batch", {{"ids", Json::array()}, {"status", 3}});

  std::vector<int> levels;
  for (const auto& r : invoke("db_get_all_messages")) levels.push_back(r["deliveryStatus"]);
  EXPECT_EQ(levels, (std::vector<int>{3, 2, 0}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 3);

  EXPECT_EQ(error_of("db_mark_delivered", {{"id", "01A"}, {"status", 4294967296}}),
            "invalid args `status` for command `db_mark_delivered`: invalid value: integer "
            "`4294967296`, expected i32");
}

TEST_F(StoreMessages, DeletionsLeaveTombstones) {
  add_conversations();
  sql("INSERT INTO deleted_messages (id, deleted_at) VALUES ('01A', 7)");
  invoke("db_delete_single_message", {{"id", "01A"}});
  invoke("db_delete_single_message", {{"id", "never-stored"}});
  EXPECT_EQ(scalar("SELECT deleted_at FROM deleted_messages WHERE id = '01A'"), 7);
  EXPECT_EQ(sorted(ids_of(invoke("db_get_deleted_message_ids"))),
            (std::vector<std::string>{"01A", "never-stored"}));

  invoke("db_delete_messages_for_peer", {{"peerId1", kBob}, {"peerId2", kAlice}});
  EXPECT_EQ(ids_of(invoke("db_get_all_messages")), (std::vector<std::string>{"01B"}));
  EXPECT_EQ(sorted(ids_of(invoke("db_get_deleted_message_ids"))),
            (std::vector<std::string>{"01A", "01C", "01D", "never-stored"}));
  EXPECT_GT(scalar("SELECT deleted_at FROM deleted_messages WHERE id = '01C'"), 1700000000);

  invoke("db_clear_messages");
  EXPECT_TRUE(invoke("db_get_all_messages").empty());
  EXPECT_EQ(invoke("db_get_deleted_message_ids").size(), 5u);
  invoke("db_clear_deleted_messages");
  EXPECT_TRUE(invoke("db_get_deleted_message_ids").empty());
}

TEST_F(StoreMessages, PruneRemovesOldTombstonesThenTheOldestBeyondTheCount) {
  // 60000 recent tombstones whose times rise with their number.
  sql(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)
         INSERT INTO deleted_messages (id, deleted_at)
         SELECT printf('t%05d', i), strftime('%s', 'now') - 60000 + i FROM n)");
  EXPECT_EQ(invoke("db_prune_deleted_ids", {{"maxKeep", 50000}}), 10000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deleted_messages"), 50000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deleted_messages WHERE id <= 't10000'"), 0);

  // An old tombstone goes whatever maxKeep is; one with time 0 only by the count rule.
  sql("INSERT INTO deleted_messages (id, deleted_at) VALUES "
      "('old', strftime('%s', 'now') - 31 * 86400), ('zero', 0)");
  EXPECT_EQ(invoke("db_prune_deleted_ids", {{"maxKeep", 1000000}}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deleted_messages WHERE id = 'zero'"), 1);
  EXPECT_EQ(invoke("db_prune_deleted_ids", {{"maxKeep", 50000}}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deleted_messages WHERE id = 'zero'"), 0);

  // A negative maxKeep keeps nothing.
  EXPECT_EQ(invoke("db_prune_deleted_ids", {{"maxKeep", INT64_MIN}}), 50000);
}

class StoreSearch : public StoreMessages {
 protected:
  void SetUp() override {
    StoreMessages::SetUp();
    testing::open_test_search(*backend_);
  }
  void index(const std::string& id, const std::string& body, const std::string& sender,
             std::int64_t ts = 1) {
    invoke("db_index_message", {{"message",
                                 {{"messageId", id},
                                  {"plaintextBody", body},
                                  {"senderName", sender},
                                  {"timestamp", ts}}}});
  }
  Json search(const std::string& query, const Json& limit = nullptr) {
    Json args = {{"query", query}};
    if (!limit.is_null()) args["limit"] = limit;
    return invoke("db_search_messages", args);
  }
};

TEST_F(StoreSearch, FindsBodyAndSenderWordsWithSnippets) {
  index("m1", "see you at the harbour tomorrow", "Alice", 11);
  index("m2", "the weather is fine", "Harbourmaster Bob", 12);
  index("m3", "harbour harbour harbour", "Carol", 13);

  Json hits = search("harbour");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["messageId"], "m3");  // best first
  EXPECT_EQ(hits[1].dump(),
            R"({"messageId":"m1","snippet":"see you at the <mark>harbour</mark> tomorrow",)"
            R"("senderName":"Alice","timestamp":11})");

  // A word found only in the sender name.
  Json by_sender = search("harbourmaster");
  ASSERT_EQ(by_sender.size(), 1u);
  EXPECT_EQ(by_sender[0]["messageId"], "m2");
  EXPECT_EQ(by_sender[0]["snippet"], "the weather is fine");

  EXPECT_EQ(search("harbour", 1).size(), 1u);
  EXPECT_EQ(search("harbour AND weather").size(), 0u);
}

TEST_F(StoreSearch, LongBodiesAreCutInTheSnippet) {
  std::string body;
  for (int i = 0; i < 60; ++i) body += "word" + std::to_string(i) + " ";
  index("m1", body + "needle", "Alice");
  std::string snippet = search("needle")[0]["snippet"];
  EXPECT_EQ(snippet.rfind("...", 0), 0u) << snippet;
  EXPECT_NE(snippet.find("<mark>needle</mark>"), std::string::npos);
}

TEST_F(StoreSearch, ReindexReplacesTheEarlierText) {
  add(message("m1", kAlice, kBob));
  index("m1", "first draft", "Alice");
  index("m1", "final text", "Alice");
  EXPECT_TRUE(search("draft").empty());
  EXPECT_EQ(search("final").size(), 1u);
}

TEST_F(StoreSearch, ReindexWritesAnyChangedFieldAndKeepsOneRow) {
  index("m0", "other message", "Carol", 1);
  index("m1", "quiet harbour", "Alice", 10);
  index("m2", "another one", "Dave", 2);
  struct Case {
    const char* body;
    const char* sender;
    std::int64_t ts;
    const char* snippet;
  };
  // Each step changes one field only; every change must reach the index.
  const Case cases[] = {
      {"stormy harbour", "Alice", 10, "stormy <mark>harbour</mark>"},
      {"stormy harbour", "Bob", 10, "stormy <mark>harbour</mark>"},
      {"stormy harbour", "Bob", 11, "stormy <mark>harbour</mark>"},
      {"quiet harbour", "Alice", 10, "quiet <mark>harbour</mark>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {}", c.body, c.sender, c.ts));
    index("m1", c.body, c.sender, c.ts);
    EXPECT_EQ(scalar("SELECT count(*) FROM message_fts WHERE message_id = 'm1'"), 1);
    Json hits = search("harbour");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["snippet"], c.snippet);
    EXPECT_EQ(hits[0]["senderName"], c.sender);
    EXPECT_EQ(hits[0]["timestamp"], c.ts);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts"), 3);
}

TEST_F(StoreSearch, UnchangedReindexWritesNothing) {
  index("m1", "same words", "Alice", 5);
  index("m2", "other words", "Bob", 6);
  auto total_changes = [&] {
    return backend_->state.with_db(
        [](db::Database& d) { return sqlite3_total_changes64(d.conn().raw()); });
  };
  const auto before = total_changes();
  index("m1", "same words", "Alice", 5);
  index("m2", "other words", "Bob", 6);
  EXPECT_EQ(total_changes(), before);
  EXPECT_EQ(search("words").size(), 2u);
}

// Rows written before this process first indexed anything (an earlier version, the same id more
// than once) and rows another connection writes later are all found and replaced.
TEST_F(StoreSearch, RowsWrittenElsewhereAreFoundAndReplaced) {
  constexpr const char* kOldInsert =
      "INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) VALUES ";
  sql(std::string(kOldInsert) +
      "('m1', 'old text', 'Alice', 1), ('m2', 'kept text', 'Bob', 2), "
      "('m3', 'twice once', 'Carol', 3), ('m3', 'twice again', 'Carol', 3)");

  index("m1", "new text", "Alice", 1);
  index("m3", "twice replaced", "Carol", 3);
  EXPECT_TRUE(search("old").empty());
  EXPECT_EQ(search("new").size(), 1u);
  EXPECT_EQ(search("kept").size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts WHERE message_id = 'm3'"), 1);
  EXPECT_EQ(search("once OR again").size(), 0u);

  // Another connection on the same file (another process, for instance) adds a row for m4 and
  // removes m1's row behind this connection's back.
  auto path = backend_->state.with_db([](db::Database& d) { return d.path(); });
  auto other = db::Connection::open(path);
  testing::attach_test_search(other, path.parent_path());
  other.exec(std::string(kOldInsert) + "('m4', 'foreign text', 'Dave', 4)");
  other.exec("DELETE FROM message_fts WHERE message_id = 'm1'");
  index("m4", "own text", "Dave", 4);
  index("m1", "back again", "Alice", 1);
  EXPECT_TRUE(search("foreign").empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts WHERE message_id IN ('m1', 'm4')"), 2);
  EXPECT_EQ(search("own").size(), 1u);
  EXPECT_EQ(search("back").size(), 1u);
}

TEST_F(StoreSearch, FailedWritesLeaveTheMessageUnindexed) {
  index("m1", "short text", "Alice", 1);
  auto set_length_limit = [&](int limit) {
    backend_->state.with_db(
        [&](db::Database& d) { sqlite3_limit(d.conn().raw(), SQLITE_LIMIT_LENGTH, limit); });
  };
  // The old row goes, the new one is refused: the message is left unindexed. (The limit stays
  // above the size of the index records the removal writes.)
  set_length_limit(1000);
  EXPECT_EQ(error_of("db_index_message", {{"message",
                                           {{"messageId", "m1"},
                                            {"plaintextBody", std::string(2000, 'x')},
                                            {"senderName", "Alice"},
                                            {"timestamp", 1}}}}),
            "fts index failed: string or blob too big");
  set_length_limit(1000000);
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts WHERE message_id = 'm1'"), 0);
  // Indexing the earlier text again writes it, although it is what the message had before.
  index("m1", "short text", "Alice", 1);
  EXPECT_EQ(search("short").size(), 1u);

  // A database that refuses writes: the removal of the existing row fails first.
  sql("PRAGMA query_only = ON");
  EXPECT_EQ(error_of("db_index_message", {{"message",
                                           {{"messageId", "m1"},
                                            {"plaintextBody", "changed"},
                                            {"senderName", "Alice"},
                                            {"timestamp", 1}}}}),
            "fts delete failed: attempt to write a readonly database");
  sql("PRAGMA query_only = OFF");
  EXPECT_EQ(search("short").size(), 1u);
  index("m1", "changed", "Alice", 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts WHERE message_id = 'm1'"), 1);
  EXPECT_EQ(search("changed").size(), 1u);
}

TEST_F(StoreSearch, DefaultLimitIsFifty) {
  for (int i = 0; i < 60; ++i) index("m" + std::to_string(i), "common words", "Alice");
  EXPECT_EQ(search("common").size(), 50u);
  EXPECT_EQ(search("common", nullptr).size(), 50u);
  EXPECT_EQ(search("common", 60).size(), 60u);
}

// Whatever is typed, the search answers: text FTS5 refuses as an expression is searched as its
// words (the last a prefix when the text ends inside it), and text without a word finds nothing.
TEST_F(StoreSearch, TextTheEngineRefusesIsSearchedAsItsWords) {
  index("m1", "C++ compiles quickly", "Alice");
  index("m2", "hello and goodbye (again)", "Bob");
  index("m3", "the e-mail from the café at 10:30", "Carol");
  index("m4", "near the colours, it's time", "Dave");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"\"hello", {"m2"}},
      {"hello AND", {"m2"}},
      {"AND", {"m2"}},
      {"\"hello\" AND \"good", {"m2"}},
      {"(hello", {"m2"}},
      {"hello)", {"m2"}},
      {"-hello", {"m2"}},
      {"hello ^", {"m2"}},
      {std::string(1000, '(') + "hello", {"m2"}},
      {"C++", {"m1"}},
      {"NEAR(", {"m4"}},
      {"colours:", {"m4"}},
      {"it's", {"m4"}},
      {"e-mail", {"m3"}},
      {"10:30", {"m3"}},
      {"café!", {"m3"}},
      {"", none},
      {"   ", none},
      {"-", none},
      {"*", none},
      {"^", none},
      {"\"", none},
      {"()", none},
      {"+-*/ :", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> ids;
    for (const auto& hit : search(c.query)) ids.push_back(hit["messageId"]);
    EXPECT_EQ(sorted(ids), c.ids);
  }
  // A word in the middle is a whole word; only the one the text ends in is a prefix.
  EXPECT_TRUE(search("\"good again").empty());
  EXPECT_EQ(search("\"goodbye aga").size(), 1u);
}

// Failures other than a refused expression keep their texts, also on the way through the
// words of refused text.
TEST_F(StoreSearch, FailuresToRunTheSearchComeBackAsErrors) {
  index("m1", "hello there", "Alice");
  backend_->state.with_db(
      [](db::Database& d) { sqlite3_limit(d.conn().raw(), SQLITE_LIMIT_SQL_LENGTH, 20); });
  EXPECT_EQ(error_of("db_search_messages", {{"query", "hello"}}),
            "prepare search failed: statement too long");
  backend_->state.with_db(
      [](db::Database& d) { sqlite3_limit(d.conn().raw(), SQLITE_LIMIT_SQL_LENGTH, 1000000); });
  EXPECT_EQ(search("hello").size(), 1u);

  sql("UPDATE message_fts_data SET block = x'ffffffffffff' WHERE id > 10");
  for (const char* query : {"hello", "\"hello", "hello AND"}) {
    EXPECT_TRUE(error_of("db_search_messages", {{"query", query}})
                    .starts_with("row read failed: fts5: corruption found"))
        << query;
  }
}

// A query with no more matches than the rank window is ranked among all of them, as plain FTS5
// ranking does, ties included, whatever order the rows were written in.
TEST_F(StoreSearch, FewMatchesAreRankedAmongAllOfThem) {
  const char* bodies[] = {"tide",
                          "tide tide",
                          "tide tide tide in the harbour",
                          "the tide turns",
                          "a long message that mentions the tide only once near its end",
                          "tidal pools and tides",
                          "tide"};
  std::mt19937 rng(7);
  std::vector<int> order(60);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  for (int n : order) {
    index(fmt::format("m{:02}", n), bodies[n % std::size(bodies)], n % 3 ? "Tide Watcher" : "Alice",
          1700000000000 + n * 60000);
  }
  auto plain_ranking = [&](const std::string& query, int limit) {
    return backend_->state.with_db([&](db::Database& d) {
      auto stmt = d.conn().prepare(
          "SELECT message_id FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rank LIMIT ?2");
      stmt.bind_all(query, limit);
      std::vector<std::string> ids;
      while (stmt.step()) ids.push_back(stmt.text(0));
      return ids;
    });
  };
  for (const char* query : {"tide", "\"tid\"*", "\"the\" \"tide\"", "harbour OR turns"}) {
    for (int limit : {5, 50}) {
      SCOPED_TRACE(fmt::format("{} / {}", query, limit));
      std::vector<std::string> ids;
      for (const auto& hit : search(query, limit)) ids.push_back(hit["messageId"]);
      EXPECT_FALSE(ids.empty());
      EXPECT_EQ(ids, plain_ranking(query, limit));
    }
  }
}

// A query with more matches than the window ranks its newest ones, by message time and not by
// the order the rows were written in: here the best-ranked matches are the oldest messages,
// indexed last (as the stored history is).
TEST_F(StoreSearch, CommonTermsAreRankedAmongTheirNewestMatches) {
  const std::int64_t window = db::kSearchRankWindow;
  constexpr std::int64_t kStart = 1700000000000;
  auto minute = [](std::int64_t n) { return kStart + n * 60000; };
  for (std::int64_t n = 0; n < window; ++n) {
    index(fmt::format("new{:04}", n), "the tide came in slowly over the long flat sands", "Alice",
          minute(10 + n));
  }
  for (std::int64_t n = 0; n < 3; ++n)
    index(fmt::format("old{}", n), "tide tide", "Bob", minute(n));

  auto ids = [&](const Json& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit["messageId"]);
    return out;
  };
  auto old_ones = [](const std::vector<std::string>& list) {
    return std::count_if(list.begin(), list.end(),
                         [](const std::string& id) { return id.starts_with("old"); });
  };
  std::vector<std::string> newest = ids(search("tide", 10));
  EXPECT_EQ(newest.size(), 10u);
  EXPECT_EQ(old_ones(newest), 0);

  // One newer message fewer: the newest of the old ones is in the window, and ranks first.
  invoke("db_delete_single_message", {{"id", fmt::format("new{:04}", window - 1)}});
  std::vector<std::string> shifted = ids(search("tide", 10));
  ASSERT_EQ(shifted.size(), 10u);
  EXPECT_EQ(shifted[0], "old2");
  EXPECT_EQ(old_ones(shifted), 1);

  // A limit beyond the window widens it; a negative one ranks every match.
  std::vector<std::string> wide = ids(search("tide", window + 10));
  EXPECT_EQ(wide.size(), static_cast<std::size_t>(window + 2));
  EXPECT_EQ(sorted(std::vector<std::string>(wide.begin(), wide.begin() + 3)),
            (std::vector<std::string>{"old0", "old1", "old2"}));
  EXPECT_EQ(ids(search("tide", -1)), wide);
}

// Every timestamp gets a row, however far out or crowded its second: the far ends are clamped
// and a second whose rows are all taken spills over to the top of the index.
TEST_F(StoreSearch, AnyTimestampIsIndexed) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::vector<std::pair<std::string, std::int64_t>> rows = {
      {"min", kMin}, {"minus", -1}, {"zero", 0}, {"max", kMax}, {"maxtoo", kMax - 1}};
  for (int n = 0; n < 300; ++n) rows.emplace_back(fmt::format("burst{}", n), 1700000000123);
  for (const auto& [id, ts] : rows) index(id, "common word" + id, "Alice", ts);
  for (const auto& [id, ts] : rows) {
    Json hits = search("word" + id);
    ASSERT_EQ(hits.size(), 1u) << id;
    EXPECT_EQ(hits[0]["timestamp"], ts);
  }
  EXPECT_EQ(search("common", 1000).size(), rows.size());
  // Re-indexing in a full second still replaces the one row.
  index("burst299", "revised", "Alice", 1700000000123);
  index("max", "revised", "Alice", kMax);
  EXPECT_EQ(search("revised").size(), 2u);
  EXPECT_EQ(search("common", 1000).size(), rows.size() - 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts"), static_cast<std::int64_t>(rows.size()));
}

// Each deletion command on the same data: the Alice-Bob and Alice-Carol conversations, every
// message indexed and reacted to, and a message that was never stored but has an index row
// (from an earlier run) and a reaction. Nothing writes behind the row map's back after the
// indexing, so a deletion that leaves the map stale is seen.
struct DeletionCase {
  const char* name;
  const char* command;
  Json args;
  std::vector<std::string> deleted;
};

void PrintTo(const DeletionCase& c, std::ostream* os) {
  *os << c.name;
}

class StoreDeletion : public StoreSearch, public ::testing::WithParamInterface<DeletionCase> {
 protected:
  // One distinct word per message, and "shared" in all of them.
  static std::string text_of(const std::string& id) { return "shared word" + id; }

  void SetUp() override {
    StoreSearch::SetUp();
    sql(
        fmt::format("INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) "
                    "VALUES ('ghost', '{}', 'Dave', 1)",
                    text_of("ghost")));
    react("ghost", kCarol);
    add_conversations();
    for (const char* id : {"01A", "01B", "01C", "01D"}) {
      index(id, text_of(id), "Alice");
      for (const char* peer : {kAlice, kBob}) react(id, peer);
    }
  }

  void react(const std::string& id, const std::string& peer) {
    invoke("db_add_reaction", {{"messageId", id}, {"emoji", "+1"}, {"peerId", peer}});
  }
  std::vector<std::string> hits(const std::string& query) {
    return sorted([&] {
      std::vector<std::string> out;
      for (const auto& h : search(query)) out.push_back(h["messageId"]);
      return out;
    }());
  }
  std::vector<std::string> reacted_ids() {
    std::vector<std::string> out;
    for (const auto& r : invoke("db_get_all_reactions")) out.push_back(r["messageId"]);
    return sorted(out);
  }
  std::int64_t total_changes() {
    return backend_->state.with_db(
        [](db::Database& d) { return sqlite3_total_changes64(d.conn().raw()); });
  }
  // A row map that its next use would trust lists exactly the rows of message_fts.
  void expect_row_map_matches_index() {
    backend_->state.with_db([](db::Database& d) {
      auto version = d.conn().prepare("PRAGMA data_version");
      version.step();
      db::FtsRowMap& map = d.fts_rows();
      if (!map.built() || map.data_version() != version.int64(0)) return;
      std::multiset<std::pair<std::uint64_t, std::int64_t>> in_map(map.rows().begin(),
                                                                   map.rows().end());
      std::multiset<std::pair<std::uint64_t, std::int64_t>> in_table;
      auto rows = d.conn().prepare("SELECT rowid, message_id FROM message_fts");
      while (rows.step()) in_table.emplace(db::FtsRowMap::key(rows.text(1)), rows.int64(0));
      EXPECT_EQ(in_map, in_table);
    });
  }
};

TEST_P(StoreDeletion, RemovesIndexRowsAndReactionsOfTheDeletedMessagesOnly) {
  const DeletionCase& c = GetParam();
  std::vector<std::string> kept;
  for (const char* id : {"01A", "01B", "01C", "01D", "ghost"}) {
    if (std::find(c.deleted.begin(), c.deleted.end(), id) == c.deleted.end()) kept.push_back(id);
  }
  invoke(c.command, c.args);

  for (const auto& id : c.deleted) EXPECT_TRUE(search("word" + id).empty()) << id;
  EXPECT_EQ(hits("shared"), kept);
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts"), static_cast<std::int64_t>(kept.size()));
  std::vector<std::string> stored, reacted;
  for (const auto& id : kept) {
    reacted.push_back(id);
    if (id == "ghost") continue;
    stored.push_back(id);
    reacted.push_back(id);  // two reactions on a stored message, one on the ghost
  }
  EXPECT_EQ(ids_of(invoke("db_get_all_messages")), stored);
  EXPECT_EQ(reacted_ids(), sorted(reacted));
  expect_row_map_matches_index();

  // A deleted id stored and indexed again is found again, with one row that a repeat of the
  // same text leaves alone and a new text replaces.
  const std::string& back = c.deleted.front();
  add(message(back, kAlice, kBob));
  index(back, text_of(back), "Alice");
  EXPECT_EQ(hits("word" + back), std::vector<std::string>{back});
  const auto before = total_changes();
  index(back, text_of(back), "Alice");
  EXPECT_EQ(total_changes(), before);
  index(back, "revised", "Alice");
  EXPECT_TRUE(search("word" + back).empty());
  EXPECT_EQ(hits("revised"), std::vector<std::string>{back});
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM message_fts WHERE message_id = '{}'", back)),
            1);
  expect_row_map_matches_index();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StoreDeletion,
    ::testing::Values(
        DeletionCase{"Single", "db_delete_single_message", {{"id", "01C"}}, {"01C"}},
        DeletionCase{"NeverStored", "db_delete_single_message", {{"id", "ghost"}}, {"ghost"}},
        DeletionCase{"Conversation",
                     "db_delete_messages_for_peer",
                     {{"peerId1", kBob}, {"peerId2", kAlice}},
                     {"01A", "01C", "01D"}},
        DeletionCase{
            "Clear", "db_clear_messages", Json::object(), {"01A", "01B", "01C", "01D", "ghost"}}),
    [](const ::testing::TestParamInfo<DeletionCase>& test) { return test.param.name; });

// Index rows the row map has not seen (written before it was built, or by another connection
// since) go with their message as well.
TEST_F(StoreSearch, DeletionFindsIndexRowsTheRowMapHasNotSeen) {
  constexpr const char* kInsert =
      "INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) VALUES ";
  sql(std::string(kInsert) + "('m1', 'earlier run', 'Alice', 1)");
  invoke("db_delete_single_message", {{"id", "m1"}});
  EXPECT_TRUE(search("earlier").empty());

  index("m2", "kept text", "Bob");
  auto path = backend_->state.with_db([](db::Database& d) { return d.path(); });
  auto other = db::Connection::open(path);
  testing::attach_test_search(other, path.parent_path());
  other.exec(std::string(kInsert) + "('m3', 'foreign text', 'Carol', 3)");
  invoke("db_delete_single_message", {{"id", "m3"}});
  EXPECT_TRUE(search("foreign").empty());
  EXPECT_EQ(search("kept").size(), 1u);
}

// A deletion that fails after the index row went is rolled back whole: the message stays
// searchable with its one row (the row map learns it is back), and its tombstone stays.
TEST_F(StoreSearch, FailedDeletionKeepsTheMessageIndexedOnce) {
  add(message("01A", kAlice, kBob));
  index("01A", "harbour view", "Alice");
  sql("CREATE TEMP TRIGGER refuse BEFORE DELETE ON message_reactions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  invoke("db_add_reaction", {{"messageId", "01A"}, {"emoji", "+1"}, {"peerId", kBob}});

  EXPECT_EQ(error_of("db_delete_single_message", {{"id", "01A"}}),
            "delete reactions failed: refused");
  EXPECT_EQ(ids_of(invoke("db_get_all_messages")), std::vector<std::string>{"01A"});
  EXPECT_EQ(ids_of(invoke("db_get_deleted_message_ids")), std::vector<std::string>{"01A"});
  index("01A", "harbour view", "Alice");
  EXPECT_EQ(search("harbour").size(), 1u);

  sql("DROP TRIGGER refuse");
  invoke("db_delete_single_message", {{"id", "01A"}});
  EXPECT_TRUE(search("harbour").empty());
  EXPECT_TRUE(invoke("db_get_all_reactions").empty());
}

TEST_F(StoreMessages, PeerIdsWithMessagesSkipGroupsAndEmptyIds) {
  add_conversations();
  add(message("02A", kCarol, "group-01XYZ"));
  add(message("02B", kCarol, "GROUP-01XYZ"));
  add(message("02C", "", ""));
  add(message("02D", "dd44", "groupie"));
  EXPECT_EQ(sorted(ids_of(invoke("db_get_peer_ids_with_messages"))),
            (std::vector<std::string>{kAlice, kBob, kCarol, "dd44", "groupie"}));
}

}  // namespace
}  // namespace lumafern
