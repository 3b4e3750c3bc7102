#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/state.h"

namespace lumafern::identity {

// The identity commands: creating, unlocking, replacing and forgetting the identity held in
// `IdentityState`. Failures throw CommandError with the caller-facing text.

bool has_identity(AppState& state);
bool has_stored_username(AppState& state);
bool needs_migration(AppState& state);
bool is_unlocked(AppState& state);

void setup_identity(AppState& state, std::string_view username, std::string_view password,
                    std::string_view display_name);
void unlock_identity(AppState& state, std::string_view password,
                     const std::optional<std::string>& username);
void migrate_identity(AppState& state, std::string_view password,
                      const std::optional<std::string>& username);

// Returns the rotation record {old_public_key, new_public_key, signature}.
Json rotate_identity(AppState& state, std::string_view current_password,
                     std::string_view new_username, std::string_view new_password);

// Returns {public_key, fingerprint, display_name}.
Json get_identity_info(AppState& state);

void update_display_name(AppState& state, std::string_view display_name);
void reset_identity(AppState& state);

}  // namespace lumafern::identity
