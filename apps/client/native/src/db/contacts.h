#pragma once

// The contact list, kept sealed at rest under the contact-data key of the unlocked identity.
// Rows written before contacts were sealed (plain form) are read from their columns and sealed
// at their next update. The caller holds the database lock and then the identity lock; each
// function throws CommandError with the command's error text.

#include <string>

#include "app/json.h"
#include "crypto/secret.h"
#include "db/database.h"

namespace lumafern::db {

inline constexpr const char* kDefaultContactStatus = "accepted";
inline constexpr const char* kDefaultContactDirection = "outgoing";

// Adds or replaces the contact (a replaced contact gets the current time as added_at).
void add_contact(Database& db, const crypto::Secret<32>& identity_secret,
                 const std::string& peer_id, const std::string& display_name,
                 const std::string& status, const std::string& direction);
// ContactRow records, oldest first. One row that cannot be opened fails the whole list.
Json get_contacts(Database& db, const crypto::Secret<32>& identity_secret);
void remove_contact(Database& db, const std::string& peer_id);
void update_contact_status(Database& db, const crypto::Secret<32>& identity_secret,
                           const std::string& peer_id, const std::string& status);
void update_contact_display_name(Database& db, const crypto::Secret<32>& identity_secret,
                                 const std::string& peer_id, const std::string& display_name);

}  // namespace lumafern::db
