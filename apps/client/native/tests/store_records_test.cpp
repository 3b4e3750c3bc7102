// Known keys, groups, reactions and settings store commands.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace lumafern {
namespace {

// Runs the record store commands through invoke and checks the JSON they return, from the first
// write of a row through repeated writes to its removal. The tests expect to start with an empty
// store, and each builds its rows step by step, so later expectations depend on the calls before
// them. The fixture adds a raw SQL path for changing timestamps that the commands take no argument
// for.
class StoreRecords : public testing::BackendFixture {
 protected:
  void sql(const std::string& text) {
    backend_->state.with_db([&](db::Database& d) { d.conn().exec(text); });
  }
};

// Takes the list by value, so sorting leaves the caller's copy alone. It is used where a check
// should not depend on the order of returned rows.
Json sorted(Json list) {
  std::sort(list.begin(), list.end());
  return list;
}

TEST_F(StoreRecords, KnownKeyKeepsFirstSeenAndDisplayName) {
  EXPECT_TRUE(invoke("db_get_known_key", {{"peerId", "p1"}}).is_null());

  invoke("db_save_known_key", {{"peerId", "p1"}, {"x25519Public", "k1"}});
  Json first = invoke("db_get_known_key", {{"peerId", "p1"}});
  EXPECT_EQ(first["firstSeen"], first["lastSeen"]);
  EXPECT_GT(first["firstSeen"].get<std::int64_t>(), 1700000000);
  EXPECT_EQ(first["displayName"], "");

  // Pretend the key was pinned long ago, then see it again with a new key.
  sql("UPDATE known_keys SET first_seen = 100, last_seen = 100");
  // The name is set before the second save, which shows that saving a key again does not reset it
  // to empty.
  invoke("db_update_known_key_display_name", {{"peerId", "p1"}, {"displayName", "Pat"}});
  // Naming an unknown peer must not insert a row, or the count of 2 further down would be 3.
  invoke("db_update_known_key_display_name", {{"peerId", "nobody"}, {"displayName", "X"}});
  invoke("db_save_known_key", {{"peerId", "p1"}, {"x25519Public", "k2"}});

  Json row = invoke("db_get_known_key", {{"peerId", "p1"}});
  // Comparing dumped text checks field order as well as values. The new key replaces k1 while
  // firstSeen stays at 100.
  EXPECT_EQ(row.dump(), Json({{"peerId", "p1"},
                              {"x25519Public", "k2"},
                              {"firstSeen", 100},
                              {"lastSeen", first["lastSeen"]},
                              {"displayName", "Pat"}})
                            .dump());

  invoke("db_save_known_key", {{"peerId", "p2"}, {"x25519Public", "k3"}});
  EXPECT_EQ(invoke("db_get_all_known_keys").size(), 2u);
  invoke("db_clear_known_keys");
  EXPECT_TRUE(invoke("db_get_all_known_keys").empty());
}

TEST_F(StoreRecords, GroupMembersAreAddedRemovedAndDeletedWithTheGroup) {
  invoke("db_create_group", {{"id", "g1"}, {"name", "Team"}, {"members", Json::array()}});
  Json groups = invoke("db_get_groups");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["members"], Json::array());
  EXPECT_EQ(groups[0]["creatorPeerId"], "");
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison fails if a field is moved as well as
  // if one is added or dropped.
  for (const auto& [k, v] : groups[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "createdAt", "members", "creatorPeerId"}));

  // Creating again adds new members but keeps name and creator.
  invoke("db_create_group",
         {{"id", "g1"}, {"name", "Renamed"}, {"members", {"a", "b"}}, {"creatorPeerId", "z"}});
  invoke("db_create_group", {{"id", "g1"}, {"name", "Team"}, {"members", {"b", "c"}}});
  Json g1 = invoke("db_get_groups")[0];
  EXPECT_EQ(g1["name"], "Team");
  EXPECT_EQ(g1["creatorPeerId"], "");
  // Members are merged across calls: none, then a and b, then b and c, give three entries, with b
  // held once.
  EXPECT_EQ(sorted(g1["members"]), Json({"a", "b", "c"}));

  invoke("db_remove_group_member", {{"groupId", "g1"}, {"peerId", "b"}});
  EXPECT_EQ(sorted(invoke("db_get_groups")[0]["members"]), Json({"a", "c"}));

  // Groups list oldest first, each with its own members.
  invoke("db_create_group",
         {{"id", "g0"}, {"name", "Old"}, {"members", {"x"}}, {"creatorPeerId", "me"}});
  // g0 was created after g1, so only the backdated time can put it first.
  sql("UPDATE groups SET created_at = 1 WHERE id = 'g0'");
  groups = invoke("db_get_groups");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["id"], "g0");
  EXPECT_EQ(groups[0]["members"], Json({"x"}));
  EXPECT_EQ(groups[0]["creatorPeerId"], "me");

  invoke("db_save_group_key", {{"groupId", "g1"}, {"symmetricKey", "old"}});
  invoke("db_save_group_key", {{"groupId", "g1"}, {"symmetricKey", "new"}});
  // A key can be stored for an id that has no group, and the deletion of g1 below must leave it in
  // place.
  invoke("db_save_group_key", {{"groupId", "never-created"}, {"symmetricKey", "k"}});
  EXPECT_EQ(sorted(invoke("db_get_all_group_keys")),
            sorted(Json::parse(R"([{"groupId":"g1","symmetricKey":"new"},
                                   {"groupId":"never-created","symmetricKey":"k"}])")));

  invoke("db_delete_group", {{"id", "g1"}});
  groups = invoke("db_get_groups");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["id"], "g0");
  EXPECT_EQ(invoke("db_get_all_group_keys"),
            Json::parse(R"([{"groupId":"never-created","symmetricKey":"k"}])"));
  // A group created again with the same id starts without the old members.
  invoke("db_create_group", {{"id", "g1"}, {"name", "Team"}, {"members", Json::array()}});
  // The new g1 sits at index 1 because g0 still has created_at 1. Members a and c would show up
  // here if deletion had left them behind.
  EXPECT_EQ(invoke("db_get_groups")[1]["members"], Json::array());
}

TEST_F(StoreRecords, ReactionsAreIdempotent) {
  Json r = {{"messageId", "m1"}, {"emoji", "👍"}, {"peerId", "p1"}};
  invoke("db_add_reaction", r);
  invoke("db_add_reaction", r);
  invoke("db_add_reaction", {{"messageId", "m1"}, {"emoji", "🎉"}, {"peerId", "p1"}});
  Json all = invoke("db_get_all_reactions");
  // Three adds give two rows: the exact repeat is absorbed, while another emoji from the same peer
  // on the same message counts separately.
  ASSERT_EQ(all.size(), 2u);
  // Both rows share message and peer, so the emoji bytes decide the order, and 🎉 (F0 9F 8E) sorts
  // before 👍 (F0 9F 91).
  EXPECT_EQ(sorted(all)[0].dump(), R"({"messageId":"m1","peerId":"p1","emoji":"🎉"})");

  invoke("db_remove_reaction", r);
  // Removing a reaction that is already gone must succeed and leave the 🎉 row untouched.
  invoke("db_remove_reaction", r);
  EXPECT_EQ(invoke("db_get_all_reactions").size(), 1u);
}

TEST_F(StoreRecords, SettingsDistinguishAbsentFromEmpty) {
  EXPECT_TRUE(invoke("db_get_app_setting", {{"key", "theme"}}).is_null());
  invoke("db_set_app_setting", {{"key", "theme"}, {"value", ""}});
  // A stored empty string comes back as "", while a key that was never set gives null, so callers
  // can tell the two apart.
  EXPECT_EQ(invoke("db_get_app_setting", {{"key", "theme"}}), "");
  invoke("db_set_app_setting", {{"key", "theme"}, {"value", "dark"}});
  EXPECT_EQ(invoke("db_get_app_setting", {{"key", "theme"}}), "dark");
  // The crash-report switch shares the table.
  invoke("db_set_app_setting", {{"key", "crash_reporting_enabled"}, {"value", "true"}});
  // The value was stored as the text "true", but this command returns a JSON boolean.
  EXPECT_EQ(invoke("db_get_crash_reporting_enabled"), true);
}

}  // namespace
}  // namespace lumafern
