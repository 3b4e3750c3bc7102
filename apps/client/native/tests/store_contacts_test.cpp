// Contact store commands: sealed rows, plain-form rows from older versions, identity checks.
#include <gtest/gtest.h>

#include <array>

#include "crypto/contact_data.h"
#include "identity/identity.h"
#include "test_support.h"

namespace lumafern {
namespace {

// Runs the contact commands through the backend and compares what they return with what the
// contacts table holds. SetUp unlocks an identity built from fill byte 7, and the same fill
// rebuilds the same secret, so a test can seal or open rows without going through a command. The
// helpers sql() and store_sealed() write states directly, the commands act on them, and raw()
// shows the stored result. Results depend on which identity is unlocked, so a test that switches
// to another fill has to switch back before it reads its own rows.
identity::Identity identity_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return identity::Identity::from_secret_bytes(bytes);
}

class StoreContacts : public testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    unlock(7);
  }

  void unlock(std::uint8_t fill) {
    // emplace replaces an identity that is already there, so unlock(9) followed by unlock(7)
    // switches keys without a lock() in between.
    backend_->state.with_identity(
        [&](std::optional<identity::Identity>& id) { id.emplace(identity_from(fill)); });
  }
  void lock() {
    backend_->state.with_identity([](std::optional<identity::Identity>& id) { id.reset(); });
  }

  void sql(const std::string& text) {
    backend_->state.with_db([&](db::Database& d) { d.conn().exec(text); });
  }
  // The raw row: display_name, status, direction, is_encrypted, encrypted_data, added_at.
  struct RawRow {
    std::string display_name, status, direction;
    std::int64_t is_encrypted = -1;
    std::vector<std::uint8_t> sealed;
    std::int64_t added_at = 0;
  };
  std::optional<RawRow> raw(const std::string& peer_id) {
    return backend_->state.with_db([&](db::Database& d) -> std::optional<RawRow> {
      auto s = d.conn().prepare(
          "SELECT display_name, status, direction, is_encrypted, encrypted_data, added_at "
          "FROM contacts WHERE peer_id = ?1");
      s.bind(1, peer_id);
      // An unknown peer gives nullopt, which lets tests assert that a refused command created no
      // row.
      if (!s.step()) return std::nullopt;
      // Column indexes follow the SELECT list and the braces fill RawRow in declaration order, so
      // all three must change together.
      return RawRow{s.text(0), s.text(1), s.text(2), s.int64(3), s.blob(4), s.int64(5)};
    });
  }
  // Stores `plaintext` sealed under the current identity's key as the row of `peer_id`.
  void store_sealed(const std::string& peer_id, const std::string& plaintext) {
    // The key is always that of fill 7, whatever the backend has unlocked. The plaintext is not
    // checked, so tests can seal malformed JSON on purpose.
    auto sealed = crypto::encrypt_contact_data(identity_from(7).secret, plaintext);
    backend_->state.with_db([&](db::Database& d) {
      auto s = d.conn().prepare(
          "INSERT OR REPLACE INTO contacts (peer_id, added_at, encrypted_data, is_encrypted) "
          "VALUES (?1, 1, ?2, 1)");
      s.bind(1, peer_id);
      s.bind_blob(2, sealed.data(), sealed.size());
      s.run();
    });
  }
};

TEST_F(StoreContacts, AddSealsTheRowAndReadsBackWithDefaults) {
  invoke("db_add_contact", {{"peerId", "p1"}, {"displayName", "Dana Secretname"}});
  Json contacts = invoke("db_get_contacts");
  ASSERT_EQ(contacts.size(), 1u);
  // The time comes from the clock, so it is only bounded from below and then reused in the
  // expected record.
  auto added_at = contacts[0]["addedAt"].get<std::int64_t>();
  EXPECT_GT(added_at, 1700000000);
  // The call gave neither status nor direction, so "accepted" and "outgoing" are the command's
  // defaults. Comparing dumps also catches an extra, missing or differently typed field.
  EXPECT_EQ(contacts[0].dump(), Json({{"peerId", "p1"},
                                      {"displayName", "Dana Secretname"},
                                      {"addedAt", added_at},
                                      {"status", "accepted"},
                                      {"direction", "outgoing"}})
                                    .dump());

  auto row = raw("p1");
  ASSERT_TRUE(row);
  // A sealed row leaves its plain columns blank; the values live only in encrypted_data.
  EXPECT_EQ(row->display_name, "");
  EXPECT_EQ(row->status, "");
  EXPECT_EQ(row->direction, "");
  EXPECT_EQ(row->is_encrypted, 1);
  std::string sealed(row->sealed.begin(), row->sealed.end());
  EXPECT_EQ(sealed.find("Secretname"), std::string::npos);
  // The sealed text is the compact contact JSON with sorted keys.
  EXPECT_EQ(crypto::decrypt_contact_data(identity_from(7).secret, row->sealed),
            R"({"direction":"outgoing","display_name":"Dana Secretname","peer_id":"p1",)"
            R"("status":"accepted"})");
}

TEST_F(StoreContacts, AddingAgainReplacesTheWholeRow) {
  invoke("db_add_contact", {{"peerId", "p1"}, {"displayName", "Old"}});
  // Moves the time far back, so that a value above 5 proves the second add wrote a new one. Two
  // adds in quick succession could otherwise carry equal times.
  sql("UPDATE contacts SET added_at = 5");
  invoke(
      "db_add_contact",
      {{"peerId", "p1"}, {"displayName", "New"}, {"status", "pending"}, {"direction", "incoming"}});
  Json contacts = invoke("db_get_contacts");
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0]["displayName"], "New");
  EXPECT_EQ(contacts[0]["status"], "pending");
  EXPECT_EQ(contacts[0]["direction"], "incoming");
  EXPECT_GT(contacts[0]["addedAt"].get<std::int64_t>(), 5);
}

TEST_F(StoreContacts, UpdatesKeepTheOtherFieldsAndAddedAt) {
  invoke("db_add_contact", {{"peerId", "p1"},
                            {"displayName", "Dana"},
                            {"status", "pending"},
                            {"direction", "incoming"}});
  // The clock would not produce 5, so finding it afterwards shows that neither update touched
  // added_at.
  sql("UPDATE contacts SET added_at = 5");
  invoke("db_update_contact_status", {{"peerId", "p1"}, {"status", "accepted"}});
  // The rename rewrites the contact after the status change, so it must carry over "accepted" as
  // well as the original "incoming".
  invoke("db_update_contact_display_name", {{"peerId", "p1"}, {"displayName", "Dana K"}});
  EXPECT_EQ(invoke("db_get_contacts")[0].dump(), Json({{"peerId", "p1"},
                                                       {"displayName", "Dana K"},
                                                       {"addedAt", 5},
                                                       {"status", "accepted"},
                                                       {"direction", "incoming"}})
                                                     .dump());

  // An update reads the existing contact first, so an unknown peer fails at that step and no row
  // is created.
  EXPECT_EQ(error_of("db_update_contact_status", {{"peerId", "nobody"}, {"status", "accepted"}}),
            "get contact failed: no contact with this peer id");
  EXPECT_EQ(
      error_of("db_update_contact_display_name", {{"peerId", "nobody"}, {"displayName", "X"}}),
      "get contact failed: no contact with this peer id");
  EXPECT_FALSE(raw("nobody"));
}

TEST_F(StoreContacts, PlainRowsAreListedAndSealedAtTheirFirstUpdate) {
  // These rows name neither is_encrypted nor encrypted_data, so the column defaults mark them as
  // plain.
  sql("INSERT INTO contacts (peer_id, display_name, added_at, status, direction) VALUES "
      "('plain1', 'Old Friend', 10, 'pending', 'incoming'), "
      "('plain2', 'Other', 11, 'accepted', 'outgoing')");
  invoke("db_add_contact", {{"peerId", "sealed"}, {"displayName", "New Friend"}});

  Json contacts = invoke("db_get_contacts");
  ASSERT_EQ(contacts.size(), 3u);
  EXPECT_EQ(contacts[0].dump(), Json({{"peerId", "plain1"},
                                      {"displayName", "Old Friend"},
                                      {"addedAt", 10},
                                      {"status", "pending"},
                                      {"direction", "incoming"}})
                                    .dump());

  invoke("db_update_contact_display_name", {{"peerId", "plain1"}, {"displayName", "Renamed"}});
  invoke("db_update_contact_status", {{"peerId", "plain2"}, {"status", "blocked"}});
  auto row = raw("plain1");
  EXPECT_EQ(row->is_encrypted, 1);
  // The joined text is empty only if all three plain columns were cleared when the row was sealed.
  EXPECT_EQ(row->display_name + row->status + row->direction, "");
  EXPECT_EQ(row->added_at, 10);

  // Both plain rows are sealed now, so fields the updates did not name must have been copied from
  // the plain columns: plain1 is renamed but stays "pending".
  contacts = invoke("db_get_contacts");
  EXPECT_EQ(contacts[0]["displayName"], "Renamed");
  EXPECT_EQ(contacts[0]["status"], "pending");
  EXPECT_EQ(contacts[0]["direction"], "incoming");
  EXPECT_EQ(contacts[1]["displayName"], "Other");
  EXPECT_EQ(contacts[1]["status"], "blocked");
  EXPECT_EQ(contacts[1]["direction"], "outgoing");
}

TEST_F(StoreContacts, MissingOrNonStringMembersReadAsEmpty) {
  // Covers both cases in one row: status is present but a number, direction is absent.
  store_sealed("p1", R"({"display_name":"Only Name","status":3})");
  // Valid JSON that is not an object reads as a contact with empty fields; it does not fail the
  // list.
  store_sealed("p2", R"(["not","an","object"])");
  Json contacts = invoke("db_get_contacts");
  ASSERT_EQ(contacts.size(), 2u);
  for (const auto& c : contacts) {
    EXPECT_EQ(c["status"], "");
    EXPECT_EQ(c["direction"], "");
  }
}

TEST_F(StoreContacts, RowsThatCannotBeOpenedFailTheReadAndChangeNothing) {
  invoke("db_add_contact", {{"peerId", "good"}, {"displayName", "Good"}});
  // A row sealed under another identity's secret.
  unlock(9);
  invoke("db_add_contact", {{"peerId", "foreign"}, {"displayName", "Foreign"}});
  unlock(7);
  // Keeps the sealed bytes to compare after the failed update.
  auto before = raw("foreign");

  // One row that cannot be opened fails the whole list, although "good" is readable. Only the
  // start of the text is compared, as the cause follows it.
  std::string error = error_of("db_get_contacts");
  EXPECT_TRUE(error.starts_with("row read failed: Failed to decrypt contact: ")) << error;
  error = error_of("db_update_contact_status", {{"peerId", "foreign"}, {"status", "x"}});
  EXPECT_TRUE(error.starts_with("get contact failed: Failed to decrypt contact: ")) << error;
  EXPECT_EQ(raw("foreign")->sealed, before->sealed);

  // Damaged JSON inside a correctly sealed value.
  invoke("db_remove_contact", {{"peerId", "foreign"}});
  // The foreign row has to be gone by now, or its decryption error could be the one reported.
  store_sealed("broken", "{not json");
  error = error_of("db_get_contacts");
  EXPECT_TRUE(error.starts_with("row read failed: Invalid contact JSON: ")) << error;
  error = error_of("db_update_contact_display_name", {{"peerId", "broken"}, {"displayName", "x"}});
  EXPECT_TRUE(error.starts_with("get contact failed: Invalid contact JSON: ")) << error;

  // Removing the bad row makes the list readable again.
  invoke("db_remove_contact", {{"peerId", "broken"}});
  EXPECT_EQ(invoke("db_get_contacts").size(), 1u);
}

TEST_F(StoreContacts, ContactCommandsNeedAnUnlockedIdentity) {
  invoke("db_add_contact", {{"peerId", "p1"}, {"displayName", "Dana"}});
  lock();
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"db_add_contact", {{"peerId", "p2"}, {"displayName", "X"}}},
      {"db_get_contacts", Json::object()},
      {"db_update_contact_status", {{"peerId", "p1"}, {"status", "pending"}}},
      {"db_update_contact_display_name", {{"peerId", "p1"}, {"displayName", "Y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), "Identity not unlocked");
  // The refused add must not have written anything, not even a plain row.
  EXPECT_FALSE(raw("p2"));

  // Removal does not need the identity.
  invoke("db_remove_contact", {{"peerId", "p1"}});
  // Removing an id that has no row is expected to succeed as well.
  invoke("db_remove_contact", {{"peerId", "never-added"}});
  EXPECT_FALSE(raw("p1"));
}

TEST_F(StoreContacts, PoisonedIdentityLockIsReportedAndLeavesTheDatabaseUsable) {
  try {
    // An exception that leaves the callback poisons the identity lock. The catch below only
    // swallows the test's own fault.
    backend_->state.identity_lock().with(
        [](std::optional<identity::Identity>&) -> int { throw std::runtime_error("fault"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of("db_get_contacts"),
            "identity lock failed: poisoned lock: another task failed inside");
  // This command does not depend on the identity, so its normal answer shows that the failure
  // stayed with that one lock.
  EXPECT_TRUE(invoke("db_get_all_known_keys").empty());
}

}  // namespace
}  // namespace lumafern
