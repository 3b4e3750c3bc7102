/*
 * Binds the names of the identity commands to the functions of identity/lifecycle.h. Each handler
 * decodes what arguments it has, calls one function with the shared AppState and returns its
 * result as Json, or a default Json when there is none. Handlers that replace or drop the held
 * identity are registered on lanes::exclusive, the display name change on lanes::write and the
 * queries on lanes::work.
 */
#include "app/command_table.h"
#include "app/modules.h"
#include "crypto/secret.h"
#include "identity/lifecycle.h"

namespace lumafern::identity {

void register_commands(CommandTable& table) {
  // Done at registration, so that libsodium is ready before a handler added here can run.
  crypto::init_sodium();
  using S = std::string;
  table.add("has_identity", lanes::work,
            [](AppState& s, const Args&) { return Json(has_identity(s)); });
  table.add("has_stored_username", lanes::work,
            [](AppState& s, const Args&) { return Json(has_stored_username(s)); });
  table.add("needs_migration", lanes::work,
            [](AppState& s, const Args&) { return Json(needs_migration(s)); });
  table.add("is_unlocked", lanes::work,
            [](AppState& s, const Args&) { return Json(is_unlocked(s)); });
  table.add("setup_identity", lanes::exclusive, [](AppState& s, const Args& a) {
    // Arguments decode in the order the command names them (the first failure is reported).
    auto username = a.get<S>("username");
    auto password = a.get<S>("password");
    auto display_name = a.get<S>("displayName");
    setup_identity(s, username, password, display_name);
    return Json();
  });
  table.add("unlock_identity", lanes::exclusive, [](AppState& s, const Args& a) {
    auto password = a.get<S>("password");
    // May be absent: unlock_identity then uses the stored username or, with an encrypted key file,
    // skips the move to the derived form.
    auto username = a.opt<S>("username");
    unlock_identity(s, password, username);
    return Json();
  });
  table.add("migrate_identity", lanes::exclusive, [](AppState& s, const Args& a) {
    auto password = a.get<S>("password");
    auto username = a.opt<S>("username");
    migrate_identity(s, password, username);
    return Json();
  });
  // The record is handed back because the old key's signature in it cannot be made from the held
  // identity once that is replaced.
  table.add("rotate_identity", lanes::exclusive, [](AppState& s, const Args& a) {
    auto current_password = a.get<S>("currentPassword");
    auto new_username = a.get<S>("newUsername");
    auto new_password = a.get<S>("newPassword");
    return rotate_identity(s, current_password, new_username, new_password);
  });
  table.add("get_identity_info", lanes::work,
            [](AppState& s, const Args&) { return get_identity_info(s); });
  table.add("update_display_name", lanes::write, [](AppState& s, const Args& a) {
    update_display_name(s, a.get<S>("displayName"));
    return Json();
  });
  table.add("reset_identity", lanes::exclusive, [](AppState& s, const Args&) {
    reset_identity(s);
    return Json();
  });
}

}  // namespace lumafern::identity
