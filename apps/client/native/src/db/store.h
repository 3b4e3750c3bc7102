#pragma once

// Known peer keys, groups with their members and keys, reactions and application settings.
// Each function runs on the open database (the caller holds its lock) and throws CommandError
// with the command's error text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "db/database.h"

namespace lumafern::db {

// Pins a peer's X25519 key; a known peer gets the new key and last-seen time, keeping its
// first-seen time and display name.
void save_known_key(Database& db, const std::string& peer_id, const std::string& x25519_public);
// A KnownKeyRow, or null.
Json get_known_key(Database& db, const std::string& peer_id);
Json get_all_known_keys(Database& db);
void update_known_key_display_name(Database& db, const std::string& peer_id,
                                   const std::string& display_name);
void clear_known_keys(Database& db);

// Creates the group if it does not exist and adds any members it does not have yet.
void create_group(Database& db, const std::string& id, const std::string& name,
                  const std::vector<std::string>& members, const std::string& creator_peer_id);
// GroupRow records, oldest first.
Json get_groups(Database& db);
// Removes the group with its members and key.
void delete_group(Database& db, const std::string& id);
void remove_group_member(Database& db, const std::string& group_id, const std::string& peer_id);
void save_group_key(Database& db, const std::string& group_id, const std::string& symmetric_key);
Json get_all_group_keys(Database& db);

void add_reaction(Database& db, const std::string& message_id, const std::string& emoji,
                  const std::string& peer_id);
void remove_reaction(Database& db, const std::string& message_id, const std::string& emoji,
                     const std::string& peer_id);
Json get_all_reactions(Database& db);

std::optional<std::string> get_app_setting(Database& db, const std::string& key);
void set_app_setting(Database& db, const std::string& key, const std::string& value);

}  // namespace lumafern::db
