/*
 * Stores contacts with name, status and direction sealed together as one JSON blob, while the peer
 * id and time added stay in plain columns for lookup and ordering. Rows with is_encrypted = 0
 * still hold those fields in plain columns, and both readers accept either kind. Every write
 * produces a sealed row with blank plain columns, so updating a plain row converts it. As the blob
 * is sealed whole, an update must first read the fields it does not change.
 */
#include "db/contacts.h"

#include "crypto/contact_data.h"
#include "db/store_support.h"

namespace lumafern::db {

namespace {

// The fields that go inside the seal. Initialisers here are positional, so reordering the members
// would silently swap values of the same type.
struct ContactFields {
  std::string display_name;
  std::string status;
  std::string direction;
};

// The sealed text: compact JSON with its keys in sorted order. Text from old plain rows may not
// be valid UTF-8; such bytes are written as U+FFFD rather than failing the command.
std::string contact_json(const std::string& peer_id, const ContactFields& c) {
  Json j = {{"direction", c.direction},
            {"display_name", c.display_name},
            {"peer_id", peer_id},
            {"status", c.status}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Returns an empty string when the value is not an object, or the member is missing or not a
// string, so incomplete JSON still yields a contact.
std::string string_member(const Json& j, const char* name) {
  if (!j.is_object()) return "";
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Opens a sealed row. Throws CommandError with "Failed to decrypt contact: {}" or
// "Invalid contact JSON: {}".
ContactFields open_contact(const crypto::Secret<32>& secret, std::span<const std::uint8_t> sealed) {
  std::string text;
  try {
    text = crypto::decrypt_contact_data(secret, sealed);
  } catch (const CommandError& e) {
    // The catch adds context and keeps the inner text, so callers can wrap the message again with
    // their own prefix.
    fail("Failed to decrypt contact: {}", e.what());
  }
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    fail("Invalid contact JSON: {}", e.what());
  }
  return {string_member(j, "display_name"), string_member(j, "status"),
          string_member(j, "direction")};
}

// The stored field an update keeps besides the direction.
enum class Keep { kDisplayName, kStatus };

// What an update carries over: `kept` is the display name or the status, as the Keep argument
// chose, and the direction is carried over in both cases.
struct Stored {
  std::string kept;
  std::string direction;
};

// Reads one contact for an update. Any failure, including a missing contact or a row that
// cannot be opened, is "get contact failed: {}".
Stored read_for_update(Database& db, const crypto::Secret<32>& secret, const std::string& peer_id,
                       Keep keep) {
  Stmt stmt;
  try {
    // Both queries put the kept field in column 0 and the rest in the same places, so the code
    // below reads either result alike. A failure to prepare has its own "prepare failed" text.
    stmt = db.conn().prepare(
        keep == Keep::kDisplayName
            ? "SELECT display_name, direction, encrypted_data, is_encrypted FROM contacts "
              "WHERE peer_id = ?1"
            : "SELECT status, direction, encrypted_data, is_encrypted FROM contacts "
              "WHERE peer_id = ?1");
  } catch (const SqliteError& e) {
    fail("prepare failed: {}", e.what());
  }
  bool found = false;
  try {
    stmt.bind(1, peer_id);
    found = stmt.step();
  } catch (const SqliteError& e) {
    fail("get contact failed: {}", e.what());
  }
  // Stopping here matters because the later UPDATE would match no row for an unknown peer id
  // without raising an SQLite error.
  if (!found) fail("get contact failed: {}", "no contact with this peer id");
  // Result columns count from 0, unlike the parameters, which count from 1. A plain row is
  // returned directly and needs no key.
  if (stmt.int64(3) == 0) return {stmt.text(0), stmt.text(1)};
  try {
    // Sealed rows have blank plain columns, so columns 0 and 1 are of no use here and both values
    // come from the blob.
    auto c = open_contact(secret, stmt.blob(2));
    return {keep == Keep::kDisplayName ? c.display_name : c.status, c.direction};
  } catch (const CommandError& e) {
    fail("get contact failed: {}", e.what());
  }
}

// Replaces all sealed fields of an existing row, so `fields` must be complete. `error_format`
// needs one {} for the SQLite text; it is known only at run time, hence fmt::runtime. Sealing
// happens outside the try, so its errors keep their own wording.
void write_sealed(Database& db, const crypto::Secret<32>& secret, const std::string& peer_id,
                  const ContactFields& fields, const char* error_format) {
  auto sealed = crypto::encrypt_contact_data(secret, contact_json(peer_id, fields));
  try {
    // The blob, the flag and the blanked columns change in one statement, so no reader sees a row
    // flagged as sealed without its blob, or plain text left beside it.
    Stmt stmt = db.conn().prepare(
        "UPDATE contacts SET encrypted_data = ?2, is_encrypted = 1, display_name = '', "
        "status = '', direction = '' WHERE peer_id = ?1");
    stmt.bind(1, peer_id);
    stmt.bind_blob(2, sealed.data(), sealed.size());
    stmt.run();
  } catch (const SqliteError& e) {
    throw CommandError(fmt::format(fmt::runtime(error_format), e.what()));
  }
}

}  // namespace

void add_contact(Database& db, const crypto::Secret<32>& secret, const std::string& peer_id,
                 const std::string& display_name, const std::string& status,
                 const std::string& direction) {
  auto sealed = crypto::encrypt_contact_data(
      secret, contact_json(peer_id, {display_name, status, direction}));
  try {
    // Adding a peer id that already exists replaces the row, assuming peer_id is its unique key,
    // and gives it a new added_at.
    Stmt stmt = db.conn().prepare(
        "INSERT OR REPLACE INTO contacts (peer_id, display_name, added_at, status, direction, "
        "encrypted_data, is_encrypted) VALUES (?1, '', ?2, '', '', ?3, 1)");
    stmt.bind(1, peer_id);
    stmt.bind(2, unix_now());
    stmt.bind_blob(3, sealed.data(), sealed.size());
    stmt.run();
  } catch (const SqliteError& e) {
    fail("add contact failed: {}", e.what());
  }
}

// Lists contacts oldest first, opening each sealed row as it is read. The peer id comes from the
// column, not from the JSON.
Json get_contacts(Database& db, const crypto::Secret<32>& secret) {
  return query_list(
      db.conn(),
      "SELECT peer_id, display_name, added_at, status, direction, encrypted_data, is_encrypted "
      "FROM contacts ORDER BY added_at",
      [&](const Stmt& s) {
        ContactFields c;
        if (s.int64(6) != 0) {
          try {
            c = open_contact(secret, s.blob(5));
          } catch (const CommandError& e) {
            // One row that cannot be opened raises an error instead of being skipped or returned
            // with blank fields.
            fail("row read failed: {}", e.what());
          }
        } else {
          // Columns 1, 3 and 4 are name, status and direction, in the order of the ContactFields
          // members; column 2 is added_at.
          c = {s.text(1), s.text(3), s.text(4)};
        }
        return Json{{"peerId", s.text(0)},
                    {"displayName", c.display_name},
                    {"addedAt", s.int64(2)},
                    {"status", c.status},
                    {"direction", c.direction}};
      });
}

void remove_contact(Database& db, const std::string& peer_id) {
  run_statement(db.conn(), "remove contact failed: {}", "DELETE FROM contacts WHERE peer_id = ?1",
                peer_id);
}

void update_contact_status(Database& db, const crypto::Secret<32>& secret,
                           const std::string& peer_id, const std::string& status) {
  // The new status overwrites the old, so only the display name and direction are fetched. For a
  // contact stored as ("Ann", "pending", "in"), setting "accepted" seals ("Ann", "accepted",
  // "in").
  auto stored = read_for_update(db, secret, peer_id, Keep::kDisplayName);
  write_sealed(db, secret, peer_id, {stored.kept, status, stored.direction},
               "update contact status failed: {}");
}

void update_contact_display_name(Database& db, const crypto::Secret<32>& secret,
                                 const std::string& peer_id, const std::string& display_name) {
  // The mirror case: the status is kept and the name replaced, with the kept value now in second
  // position.
  auto stored = read_for_update(db, secret, peer_id, Keep::kStatus);
  write_sealed(db, secret, peer_id, {display_name, stored.kept, stored.direction},
               "update contact display name failed: {}");
}

}  // namespace lumafern::db
