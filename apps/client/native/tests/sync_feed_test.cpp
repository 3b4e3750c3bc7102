// The change feed between two devices of one identity, through the real cr-sqlite extension.
#include <gtest/gtest.h>

#include <algorithm>

#include "sync_support.h"

namespace lumafern {
namespace {

using testing::Device;
using testing::TempDir;

// What the frontend does for one direction of a sync: `to` asks `from` for its changes with
// its own site id and the position it stored for `from`; the answer crosses the wire as JSON
// text; `to` applies it and keeps the highest dbVersion received as its next position.
class Pull {
 public:
  Pull(Device& from, Device& to) : from_(from), to_(to) {}

  // Returns the number of changes that crossed.
  std::size_t run() {
    Json changes = from_.invoke("db_get_changes_since",
                                {{"peerSiteId", to_.site_id()}, {"sinceVersion", position_}});
    Json wire = Json::parse(Json{{"changes", changes}}.dump());
    to_.invoke("db_apply_changes", wire);
    for (const auto& c : wire["changes"]) {
      position_ = std::max(position_, c["dbVersion"].get<std::int64_t>());
    }
    return changes.size();
  }

 private:
  Device& from_;
  Device& to_;
  std::int64_t position_ = 0;
};

void add_message(Device& d, const std::string& id, const std::string& body,
                 std::int64_t timestamp) {
  d.sql(fmt::format(
      "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, "
      "encrypted, message_type) VALUES ('{}', 'aa11', 'Ann', 'bb22', '{}', {}, 1, 'text')",
      id, body, timestamp));
}

// A message as the frontend hands it to db_add_message(s).
Json chat_message(const std::string& id, const std::string& body) {
  return {{"id", id},
          {"senderPeerId", "aa11"},
          {"senderName", "Ann"},
          {"recipientPeerId", "bb22"},
          {"body", body},
          {"timestamp", 1700000000000},
          {"encrypted", true}};
}

// Every distinct pk of a feed, in the order they first appear.
std::vector<std::string> pks_of(const Json& feed) {
  std::vector<std::string> pks;
  for (const auto& c : feed) {
    std::string pk = c["pk"];
    if (std::find(pks.begin(), pks.end(), pk) == pks.end()) pks.push_back(pk);
  }
  return pks;
}

class SyncFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMAFERN_REQUIRE_CRSQLITE();
    a_ = std::make_unique<Device>(dir_a_.path());
    b_ = std::make_unique<Device>(dir_b_.path());
  }
  void TearDown() override {
    // Both devices finalise cr-sqlite on the way out, without an error.
    for (auto* device : {a_.get(), b_.get()}) {
      if (device) {
        EXPECT_EQ(device->exit(), "");
      }
    }
  }

  TempDir dir_a_, dir_b_;
  std::unique_ptr<Device> a_, b_;
};

TEST_F(SyncFeed, AddEditDeliverDeleteReachTheOtherDeviceAndBack) {
  Device& a = *a_;
  Device& b = *b_;
  Pull a_to_b(a, b), b_to_a(b, a);

  add_message(a, "01HA", "hello", 1700000000000);
  add_message(a, "01HB", "second", 1700000000001);
  add_message(a, "01HC", "third", 1700000000002);
  EXPECT_GT(a_to_b.run(), 0u);
  EXPECT_EQ(b.messages(), a.messages());
  EXPECT_EQ(b.message_ids(), (std::vector<std::string>{"01HA", "01HB", "01HC"}));

  a.sql(
      "UPDATE messages SET body = 'hello, edited', edited = 1, edited_at = 1700000000500 "
      "WHERE id = '01HA'");
  a.sql("UPDATE messages SET delivered = 2 WHERE id = '01HB'");
  a.sql("DELETE FROM messages WHERE id = '01HC'");
  EXPECT_GT(a_to_b.run(), 0u);
  EXPECT_EQ(b.messages(), a.messages());
  EXPECT_EQ(b.message_ids(), (std::vector<std::string>{"01HA", "01HB"}));

  // Nothing new: the next pull from the stored position carries nothing.
  EXPECT_EQ(a_to_b.run(), 0u);

  // The reverse direction, including a change to a row that came from A.
  add_message(b, "01HD", "from b", 1700000000003);
  b.sql("UPDATE messages SET delivered = 3 WHERE id = '01HB'");
  EXPECT_GT(b_to_a.run(), 0u);
  EXPECT_EQ(a.messages(), b.messages());
  EXPECT_EQ(a.messages()[1]["delivered"], 3);
  EXPECT_EQ(a.messages()[2]["id"], "01HD");
}

TEST_F(SyncFeed, ConcurrentEditsConvergeOnBothSides) {
  Device& a = *a_;
  Device& b = *b_;
  Pull a_to_b(a, b), b_to_a(b, a);
  add_message(a, "01HA", "base", 1);
  add_message(a, "01HB", "doomed", 2);
  a_to_b.run();

  // Both edit the same message while apart, and one deletes a message the other edits.
  a.sql("UPDATE messages SET body = 'edit from a', edited = 1 WHERE id = '01HA'");
  a.sql("UPDATE messages SET delivered = 3 WHERE id = '01HA'");
  b.sql("UPDATE messages SET body = 'edit from b', edited = 1 WHERE id = '01HA'");
  b.sql("UPDATE messages SET delivered = 2 WHERE id = '01HA'");
  a.sql("DELETE FROM messages WHERE id = '01HB'");
  b.sql("UPDATE messages SET body = 'edited while deleted' WHERE id = '01HB'");

  a_to_b.run();
  b_to_a.run();
  a_to_b.run();
  EXPECT_EQ(a.messages(), b.messages());
  ASSERT_FALSE(a.messages().empty());
  EXPECT_EQ(a.messages()[0]["id"], "01HA");
}

TEST_F(SyncFeed, TombstonedMessageNeverComesBack) {
  Device& a = *a_;
  Device& b = *b_;
  Pull a_to_b(a, b);
  add_message(a, "01HA", "keep", 1);
  add_message(a, "01HX", "deleted on b", 2);
  b.sql("INSERT INTO deleted_messages (id, deleted_at) VALUES ('01HX', 1700000000)");

  a_to_b.run();
  EXPECT_EQ(b.message_ids(), std::vector<std::string>{"01HA"});

  // Later edits of the same message on A do not bring it back either.
  a.sql("UPDATE messages SET body = 'edited again', edited = 1 WHERE id = '01HX'");
  EXPECT_GT(a_to_b.run(), 0u);
  EXPECT_EQ(b.message_ids(), std::vector<std::string>{"01HA"});
}

// The deletion commands, which also remove index rows and reactions (tables outside the
// feed), run on the replicated table and their deletions reach the other device.
TEST_F(SyncFeed, DeletionCommandsRunOnTheCrrAndReachTheOtherDevice) {
  Device& a = *a_;
  Device& b = *b_;
  Pull a_to_b(a, b);
  add_message(a, "01HA", "one", 1);
  add_message(a, "01HB", "two", 2);
  a.sql(
      "INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body) "
      "VALUES ('01HC', 'aa11', 'cc33', 'three'), ('01HD', 'cc33', 'aa11', 'four')");
  for (const char* id : {"01HA", "01HB", "01HC", "01HD"}) {
    a.invoke("db_index_message", {{"message",
                                   {{"messageId", id},
                                    {"plaintextBody", "searchable text"},
                                    {"senderName", "Ann"},
                                    {"timestamp", 1}}}});
    a.invoke("db_add_reaction", {{"messageId", id}, {"emoji", "+1"}, {"peerId", "bb22"}});
  }
  a_to_b.run();
  ASSERT_EQ(b.message_ids().size(), 4u);

  struct Step {
    const char* command;
    Json args;
    std::vector<std::string> left;
  };
  const Step steps[] = {
      {"db_delete_single_message", {{"id", "01HA"}}, {"01HB", "01HC", "01HD"}},
      {"db_delete_messages_for_peer", {{"peerId1", "cc33"}, {"peerId2", "aa11"}}, {"01HB"}},
      {"db_clear_messages", Json::object(), {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    a.invoke(s.command, s.args);
    EXPECT_EQ(a.message_ids(), s.left);
    EXPECT_EQ(a.invoke("db_search_messages", {{"query", "searchable"}}).size(), s.left.size());
    EXPECT_EQ(a.invoke("db_get_all_reactions").size(), s.left.size());
    EXPECT_GT(a_to_b.run(), 0u);
    EXPECT_EQ(b.message_ids(), s.left);
  }
}

// A batch of messages is one transaction: its changes share one version, and they reach the
// other device like any other.
TEST_F(SyncFeed, MessageBatchIsOneVersionOfTheFeed) {
  Device& a = *a_;
  Device& b = *b_;
  a.invoke("db_add_messages", {{"messages",
                                {chat_message("01HA", "one"), chat_message("01HB", "two"),
                                 chat_message("01HC", "three")}}});
  Json feed = a.invoke("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
  EXPECT_EQ(pks_of(feed).size(), 3u);
  for (const auto& c : feed) EXPECT_EQ(c["dbVersion"], feed[0]["dbVersion"]);
  Pull(a, b).run();
  EXPECT_EQ(b.messages(), a.messages());
}

// After applying a batch of changes the receiver looks up the keys they carried: it gets each
// changed message's row as it stands now, in the shape the message lists use, and the ids of
// those whose rows are gone.
TEST_F(SyncFeed, ChangedMessagesAreTheCurrentRowsAndTheGoneIds) {
  Device& a = *a_;
  Device& b = *b_;
  a.invoke("db_add_messages", {{"messages",
                                {chat_message("01HA", "hello"), chat_message("01HB", "doomed"),
                                 chat_message("01HC", "untouched")}}});
  Pull(a, b).run();
  std::int64_t position =
      a.invoke("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}})
          .back()["dbVersion"];

  a.invoke("db_edit_message",
           {{"id", "01HA"}, {"newBody", "hello, edited"}, {"encrypted", true}, {"editedAt", 5}});
  a.invoke("db_delete_single_message", {{"id", "01HB"}});
  Json changes =
      a.invoke("db_get_changes_since", {{"peerSiteId", b.site_id()}, {"sinceVersion", position}});
  ASSERT_EQ(pks_of(changes).size(), 2u);
  EXPECT_LT(pks_of(changes).size(), changes.size());  // the same keys several times
  b.invoke("db_apply_changes", {{"changes", changes}});

  Json pks = Json::array();
  for (const auto& c : changes) pks.push_back(c["pk"]);
  Json answer = b.invoke("db_get_changed_messages", {{"pks", pks}});
  Json listed = b.invoke("db_get_messages_since", {{"lastId", ""}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(answer.dump(),
            Json({{"messages", Json::array({listed[0]})}, {"goneIds", {"01HB"}}}).dump());
  EXPECT_EQ(answer["messages"][0]["body"], "hello, edited");
}

TEST_F(SyncFeed, ChangedMessagesSkipKeysThatHoldNoMessageId) {
  Device& a = *a_;
  a.invoke("db_add_messages", {{"messages", {chat_message("01HA", "kept")}}});
  std::string stored =
      pks_of(a.invoke("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}})).at(0);
  std::string lower = stored;
  std::transform(lower.begin() + 2, lower.end(), lower.begin() + 2, ::tolower);
  auto pack = [&](const char* value) {
    return a.with_conn([&](db::Connection& conn) {
      auto stmt = conn.prepare(fmt::format("SELECT quote(crsql_pack_columns({}))", value));
      stmt.step();
      return stmt.text(0);
    });
  };
  const Json pks = {
      pack("'01HZ'"),  // never stored
      stored,
      "X''",                        // empty: the extension would abort on it
      "X'0149000000000000000000'",  // a 9-byte integer: the same
      "01HA",                       // not a blob literal
      "X'0G'",                      // not hex
      "X'ABC'",                     // an odd digit count
      "X'FFFF'",                    // does not unpack
      pack("5"),                    // not text
      pack("'01H0'"),               // never stored
      lower,                        // the stored key again
      pack("'01HZ'"),
  };
  Json answer = a.invoke("db_get_changed_messages", {{"pks", pks}});
  ASSERT_EQ(answer["messages"].size(), 1u);
  EXPECT_EQ(answer["messages"][0]["id"], "01HA");
  EXPECT_EQ(answer["goneIds"], Json({"01H0", "01HZ"}));
  EXPECT_EQ(a.invoke("db_get_changed_messages", {{"pks", Json::array()}}).dump(),
            R"({"messages":[],"goneIds":[]})");

  Json most = pks;
  while (most.size() < db::sync::kMaxChangedKeys) most.push_back("X'FFFF'");
  EXPECT_EQ(a.invoke("db_get_changed_messages", {{"pks", most}}), answer);
  most.push_back(stored);
  EXPECT_EQ(a.error_of("db_get_changed_messages", {{"pks", most}}), "too many keys");
}

TEST_F(SyncFeed, FeedLeavesOutTheRequestersOwnSite) {
  Device& a = *a_;
  Device& b = *b_;
  add_message(b, "01HB", "from b", 1);
  Pull(b, a).run();  // A now holds a change that originated at B
  add_message(a, "01HA", "from a", 2);

  std::string site_a = a.site_id(), site_b = b.site_id();
  std::string lower_b = site_b;
  std::transform(lower_b.begin(), lower_b.end(), lower_b.begin(), ::tolower);
  std::string unknown(32, 'E');
  struct Case {
    std::string peer_site_id;
    std::int64_t since;
    std::vector<std::string> sites;  // the distinct siteIds expected in the answer
  };
  const Case cases[] = {
      {site_b, 0, {site_a}},
      {lower_b, 0, {site_a}},  // hex of either case names the same site
      {site_a, 0, {site_b}},   // changes relayed from third sites are included
      {"", 0, {site_a, site_b}},
      {unknown, 0, {site_a, site_b}},
      {"not hex!", 0, {}},  // decodes to null: the filter matches nothing
      {"ABC", 0, {}},       // odd digit count: the same
      {unknown, 1'000'000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer_site_id + " since " + std::to_string(c.since));
    Json feed = a.invoke("db_get_changes_since",
                         {{"peerSiteId", c.peer_site_id}, {"sinceVersion", c.since}});
    std::vector<std::string> sites;
    for (const auto& ch : feed) {
      std::string s = ch["siteId"];
      if (std::find(sites.begin(), sites.end(), s) == sites.end()) sites.push_back(s);
    }
    std::sort(sites.begin(), sites.end());
    auto want = c.sites;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sites, want);
    // Ascending (dbVersion, seq).
    for (std::size_t i = 1; i < feed.size(); ++i) {
      auto prev = std::make_pair(feed[i - 1]["dbVersion"].get<std::int64_t>(),
                                 feed[i - 1]["seq"].get<std::int64_t>());
      auto cur = std::make_pair(feed[i]["dbVersion"].get<std::int64_t>(),
                                feed[i]["seq"].get<std::int64_t>());
      EXPECT_LT(prev, cur);
    }
  }
}

TEST_F(SyncFeed, ChangesCarryTheirValuesWithTheirTypes) {
  Device& a = *a_;
  add_message(a, "01HA", "hi", 1700000000000);
  a.sql("UPDATE messages SET edited_at = 2.5, body = X'00FF' WHERE id = '01HA'");
  add_message(a, "01HZ", "gone", 1);
  a.sql("DELETE FROM messages WHERE id = '01HZ'");

  std::string site = a.site_id();
  EXPECT_EQ(site.size(), 32u);
  EXPECT_EQ(site.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  Json feed = a.invoke("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
  std::map<std::string, Json> first;  // cid -> the first change of 01HA seen for it
  Json deletion;
  for (const auto& c : feed) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"table", "pk", "cid", "val", "colVersion",
                                              "dbVersion", "siteId", "cl", "seq"}));
    EXPECT_EQ(c["table"], "messages");
    EXPECT_EQ(c["siteId"], site);
    std::string pk = c["pk"];
    EXPECT_TRUE(pk.starts_with("X'") && pk.ends_with("'")) << pk;
    if (c["cid"] == "-1") deletion = c;
    if (!first.contains(c["cid"])) first[c["cid"]] = c;
  }
  EXPECT_EQ(first["timestamp"]["val"], 1700000000000);
  EXPECT_TRUE(first["timestamp"]["val"].is_number_integer());
  EXPECT_EQ(first["encrypted"]["val"], 1);
  EXPECT_EQ(first["sender_name"]["val"], "Ann");
  EXPECT_EQ(first["edited_at"]["val"], 2.5);
  EXPECT_EQ(first["body"]["val"], Json({{"blob", "00FF"}}));  // a blob, tagged
  ASSERT_FALSE(deletion.is_null());
  EXPECT_TRUE(deletion["val"].is_null());

  // The same values arrive on the other side with their types.
  Pull(a, *b_).run();
  Json row = b_->messages()[0];
  EXPECT_EQ(row["timestamp"], 1700000000000);
  EXPECT_EQ(row["edited_at"], 2.5);
  // A blob arrives as the same bytes, not as the text of its literal; and back again.
  auto body_of = [](Device& d) {
    return d.with_conn([](db::Connection& conn) {
      auto stmt = conn.prepare("SELECT typeof(body) || ' ' || hex(body) FROM messages");
      EXPECT_TRUE(stmt.step());
      return stmt.text(0);
    });
  };
  EXPECT_EQ(body_of(*b_), "blob 00FF");
  b_->sql("UPDATE messages SET body = X'0A00' WHERE id = '01HA'");
  Pull(*b_, a).run();
  EXPECT_EQ(body_of(a), "blob 0A00");
}

TEST_F(SyncFeed, ApplyStopsAtTheFirstFailingChange) {
  Device& a = *a_;
  Device& b = *b_;
  struct Case {
    const char* id;
    std::function<void(Json&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"01HA", [](Json& c) { c["table"] = "contacts"; },
       "failed to apply change: crsql - could not find the schema information for table "
       "contacts"},
      {"01HB", [](Json& c) { c["pk"] = "01HB"; },
       "failed to apply change: pk is not a quoted blob literal X'…'"},
      {"01HC", [](Json& c) { c["pk"] = "X'0G'"; },
       "failed to apply change: pk is not a quoted blob literal X'…'"},
      // Keys the extension's reader would abort the process on, and one with bytes to spare.
      {"01HD", [](Json& c) { c["pk"] = "X''"; },
       "failed to apply change: pk is not a packed primary key"},
      {"01HE", [](Json& c) { c["pk"] = "X'0149000000000000000000'"; },
       "failed to apply change: pk is not a packed primary key"},
      {"01HF", [](Json& c) { c["pk"] = c["pk"].get<std::string>().insert(2, "00"); },
       "failed to apply change: pk is not a packed primary key"},
      {"01HG", [](Json& c) { c["siteId"] = "not a site"; },
       "failed to apply change: siteId is not 32 hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    add_message(a, c.id, "body", 1);
    b.sql(fmt::format("INSERT INTO deleted_messages (id, deleted_at) VALUES ('{}', 1)", c.id));
    Json feed = a.invoke("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    Json batch = Json::array();
    std::string pk;
    for (const auto& ch : feed) {
      if (ch["cid"] == "body") pk = ch["pk"];  // the last row written is this case's
    }
    for (const auto& ch : feed) {
      if (ch["pk"] == pk && batch.size() < 3) batch.push_back(ch);
    }
    ASSERT_EQ(batch.size(), 3u);
    c.spoil(batch[2]);
    std::string error = b.error_of("db_apply_changes", {{"changes", batch}});
    EXPECT_EQ(error, c.error);
    // The first two changes stayed applied, and the tombstone cleanup did not run.
    auto ids = b.message_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end());
  }
}

TEST_F(SyncFeed, ApplyReturnsTheHighestLocalVersion) {
  Device& a = *a_;
  Device& b = *b_;
  EXPECT_EQ(b.invoke("db_apply_changes", {{"changes", Json::array()}}), 0);

  add_message(a, "01HA", "one", 1);
  add_message(a, "01HB", "two", 2);
  Json feed = a.invoke("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
  std::int64_t got = b.invoke("db_apply_changes", {{"changes", feed}});
  EXPECT_EQ(got, b.with_conn([](db::Connection& conn) {
    auto stmt = conn.prepare("SELECT MAX(db_version) FROM crsql_changes");
    stmt.step();
    return stmt.int64(0);
  }));
  EXPECT_GT(got, 0);
  // Applying the same batch again changes nothing.
  EXPECT_EQ(b.invoke("db_apply_changes", {{"changes", feed}}), got);
  EXPECT_EQ(b.messages(), a.messages());
}

}  // namespace
}  // namespace lumafern
