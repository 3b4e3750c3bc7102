#include "identity/lifecycle.h"

#include <iostream>

#include "app/errors.h"
#include "crypto/hex.h"
#include "identity/credential.h"
#include "identity/storage.h"

namespace lumafern::identity {

namespace {

using Held = std::optional<Identity>;

// Opens the search index with the held identity's key (the database lock first, then the
// identity's). An index that the key does not open (made under an identity that is gone) is
// replaced by an empty one, which the frontend fills again. A failure here never fails the
// unlock: search then answers that its index is locked.
void open_search_index(AppState& state) {
  if (!state.has_db()) return;
  state.with_db([&](db::Database& db) {
    auto key = state.with_identity([](Held& held) -> std::optional<crypto::Secret<32>> {
      if (!held) return std::nullopt;
      return held->search_index_key();
    });
    if (!key) {
      db.close_search();
      return;
    }
    try {
      db.open_search(key->span());
    } catch (const CommandError& e) {
      std::cerr << "[db] " << e.what() << "; starting a new search index" << std::endl;
      try {
        db.remove_search();
        db.open_search(key->span());
      } catch (const CommandError& again) {
        std::cerr << "[db] " << again.what() << std::endl;
      }
    }
  });
}

// Replaces the held identity (the previous one's secrets are wiped as it is overwritten) and
// opens the search index with its key.
void hold(AppState& state, Identity identity) {
  state.with_identity([&](Held& held) { held = std::move(identity); });
  open_search_index(state);
}

// After a password proved the identity in "identity.key.enc", a username whose derivation
// gives the same key moves the installation to the derived form.
void adopt_username_if_matching(const std::filesystem::path& dir, const Identity& loaded,
                                const std::string& username, std::string_view password) {
  Identity derived = derive_identity(username, password);
  if (derived.ed25519_public != loaded.ed25519_public) return;
  save_username_and_verifier(dir, username, derived);
  remove_encrypted_identity(dir);
}

}  // namespace

bool has_identity(AppState& state) {
  const auto dir = state.data_dir();
  return load_username(dir).has_value() || encrypted_identity_exists(dir) ||
         plaintext_identity_exists(dir);
}

bool has_stored_username(AppState& state) {
  return load_username(state.data_dir()).has_value();
}

bool needs_migration(AppState& state) {
  const auto dir = state.data_dir();
  return plaintext_identity_exists(dir) && !encrypted_identity_exists(dir) &&
         !load_username(dir).has_value();
}

bool is_unlocked(AppState& state) {
  return state.with_identity([](Held& held) { return held.has_value(); });
}

void setup_identity(AppState& state, std::string_view username, std::string_view password,
                    std::string_view display_name) {
  const auto dir = state.data_dir();
  Identity identity = derive_identity(username, password);
  save_username_and_verifier(dir, username, identity);
  save_display_name(dir, display_name);
  hold(state, std::move(identity));
}

void unlock_identity(AppState& state, std::string_view password,
                     const std::optional<std::string>& username) {
  const auto dir = state.data_dir();
  if (auto stored = load_username(dir)) {
    Identity identity = derive_identity(username ? *username : *stored, password);
    if (!verify_identity(dir, identity)) fail("Wrong password");
    if (username && *username != *stored) fail("Wrong username");
    hold(state, std::move(identity));
    return;
  }
  if (encrypted_identity_exists(dir)) {
    Identity identity = load_identity_encrypted(dir, password);
    if (username) adopt_username_if_matching(dir, identity, *username, password);
    hold(state, std::move(identity));
    return;
  }
  fail("No identity found");
}

void migrate_identity(AppState& state, std::string_view password,
                      const std::optional<std::string>& username) {
  const auto dir = state.data_dir();
  Identity identity = migrate_plaintext_identity(dir, password);
  if (username) adopt_username_if_matching(dir, identity, *username, password);
  hold(state, std::move(identity));
}

Json rotate_identity(AppState& state, std::string_view current_password,
                     std::string_view new_username, std::string_view new_password) {
  const auto dir = state.data_dir();
  struct Rotation {
    Identity next;
    Json record;
  };
  Rotation rotation = state.with_identity([&](Held& held) -> Rotation {
    if (!held) fail("Not unlocked");
    if (auto stored = load_username(dir)) {
      Identity check = derive_identity(*stored, current_password);
      if (check.ed25519_public != held->ed25519_public) fail("Wrong password");
    } else if (encrypted_identity_exists(dir)) {
      load_identity_encrypted(dir, current_password);
    } else {
      fail("No identity to rotate");
    }
    std::string old_public_key = held->peer_id();
    Identity next = derive_identity(new_username, new_password);
    auto signature = held->sign(next.ed25519_public);
    save_username_and_verifier(dir, new_username, next);
    remove_encrypted_identity(dir);
    Json record = Json::object();
    record["old_public_key"] = old_public_key;
    record["new_public_key"] = next.peer_id();
    record["signature"] = crypto::to_hex(signature);
    return Rotation{std::move(next), std::move(record)};
  });
  // The index is encrypted again under the new identity's key, in place; failing that, hold()
  // starts a new one.
  if (state.has_db()) {
    auto key = rotation.next.search_index_key();
    state.with_db([&](db::Database& db) {
      if (!db.search_open()) return;
      try {
        db.rekey_search(key.span());
      } catch (const CommandError& e) {
        std::cerr << "[db] " << e.what() << std::endl;
        db.remove_search();
      }
    });
  }
  hold(state, std::move(rotation.next));
  return rotation.record;
}

Json get_identity_info(AppState& state) {
  const auto dir = state.data_dir();
  return state.with_identity([&](Held& held) {
    if (!held) fail("No identity loaded");
    std::string public_key = held->peer_id();
    Json info = Json::object();
    info["public_key"] = public_key;
    info["fingerprint"] = public_key.substr(public_key.size() - 6);
    auto display_name = load_display_name(dir);
    info["display_name"] = display_name ? Json(*display_name) : Json(nullptr);
    return info;
  });
}

void update_display_name(AppState& state, std::string_view display_name) {
  save_display_name(state.data_dir(), display_name);
}

void reset_identity(AppState& state) {
  clear_all_identity_files(state.data_dir());
  // The index's key goes with the identity: the index is closed and its file deleted.
  if (state.has_db()) state.with_db([](db::Database& db) { db.remove_search(); });
  state.with_identity([](Held& held) { held.reset(); });
}

}  // namespace lumafern::identity
