/*
 * Binds the store's functions for contacts, known keys, groups, reactions and settings to command
 * names in a CommandTable. Each handler first decodes its arguments into locals, then runs one
 * store call under the database lock through db_command, which turns the result into the reply.
 * Contact commands that need the identity's secret go through contact_command, which nests the
 * identity lock inside the database lock. The getters are registered on lanes::read and the
 * commands that change data on lanes::write.
 */
#include "app/command_table.h"
#include "app/modules.h"
#include "db/contacts.h"
#include "db/store.h"
#include "db/store_support.h"

namespace lumafern::db {

namespace {

// A contact command: the database lock, then the identity lock, both held throughout; fails
// when no identity is unlocked.
template <typename Fn>
Reply contact_command(AppState& state, Fn&& fn) {
  // The lambda returns nothing, so db_command replies null and whatever fn returns is dropped. A
  // command with a result has to carry it out through a captured variable.
  return db_command(state, [&](Database& db) {
    // Other code that needs both locks must also take the database first and the identity second,
    // since the opposite order could deadlock with this one.
    state.with_identity(
        [&](std::optional<identity::Identity>& id) {
          // Checked under the identity lock, so the identity cannot be taken away between this
          // test and the use of its secret. fail throws, so fn never runs without one.
          if (!id) fail("Identity not unlocked");
          fn(db, id->secret);
        },
        "identity lock failed: {}");
  });
}

// Four of these five commands hand the unlocked identity's secret to the contact store; removal
// needs only the peer id.
void register_contact_commands(CommandTable& table) {
  table.add("db_add_contact", lanes::write, [](AppState& s, const Args& a) {
    // Arguments are decoded before any lock is requested, so a missing or mistyped one fails the
    // command without touching the database.
    auto peer_id = a.get<std::string>("peerId");
    auto name = a.get<std::string>("displayName");
    auto status = a.opt<std::string>("status").value_or(kDefaultContactStatus);
    auto direction = a.opt<std::string>("direction").value_or(kDefaultContactDirection);
    return contact_command(s, [&](Database& db, const crypto::Secret<32>& secret) {
      add_contact(db, secret, peer_id, name, status, direction);
    });
  });
  table.add("db_get_contacts", lanes::read, [](AppState& s, const Args&) {
    // Filled by reference because contact_command itself replies null. If the lookup throws, the
    // return below is not reached, so an unfilled value is never sent as the list.
    Json out;
    contact_command(
        s, [&](Database& db, const crypto::Secret<32>& secret) { out = get_contacts(db, secret); });
    return out;
  });
  table.add("db_remove_contact", lanes::write, [](AppState& s, const Args& a) {
    auto peer_id = a.get<std::string>("peerId");
    // Plain db_command: no secret is used, so a contact can be removed while no identity is
    // unlocked.
    return db_command(s, [&](Database& db) { remove_contact(db, peer_id); });
  });
  table.add("db_update_contact_status", lanes::write, [](AppState& s, const Args& a) {
    auto peer_id = a.get<std::string>("peerId");
    auto status = a.get<std::string>("status");
    return contact_command(s, [&](Database& db, const crypto::Secret<32>& secret) {
      update_contact_status(db, secret, peer_id, status);
    });
  });
  table.add("db_update_contact_display_name", lanes::write, [](AppState& s, const Args& a) {
    auto peer_id = a.get<std::string>("peerId");
    auto name = a.get<std::string>("displayName");
    return contact_command(s, [&](Database& db, const crypto::Secret<32>& secret) {
      update_contact_display_name(db, secret, peer_id, name);
    });
  });
}

void register_known_key_commands(CommandTable& table) {
  table.add("db_save_known_key", lanes::write, [](AppState& s, const Args& a) {
    auto peer_id = a.get<std::string>("peerId");
    auto key = a.get<std::string>("x25519Public");
    return db_command(s, [&](Database& db) { save_known_key(db, peer_id, key); });
  });
  table.add("db_get_known_key", lanes::read, [](AppState& s, const Args& a) {
    auto peer_id = a.get<std::string>("peerId");
    // A peer without a stored key gives a successful null reply, not an error.
    return db_command(s, [&](Database& db) { return get_known_key(db, peer_id); });
  });
  table.add("db_get_all_known_keys", lanes::read, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { return get_all_known_keys(db); });
  });
  table.add("db_update_known_key_display_name", lanes::write, [](AppState& s, const Args& a) {
    auto peer_id = a.get<std::string>("peerId");
    auto name = a.get<std::string>("displayName");
    return db_command(s, [&](Database& db) { update_known_key_display_name(db, peer_id, name); });
  });
  table.add("db_clear_known_keys", lanes::write, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { clear_known_keys(db); });
  });
}

// None of the group commands, nor the known key, reaction and setting ones, asks for an unlocked
// identity; the database lock is enough.
void register_group_commands(CommandTable& table) {
  table.add("db_create_group", lanes::write, [](AppState& s, const Args& a) {
    auto id = a.get<std::string>("id");
    auto name = a.get<std::string>("name");
    auto members = a.get<std::vector<std::string>>("members");
    // The creator is optional: when absent, create_group receives an empty string and cannot tell
    // that from one sent empty.
    auto creator = a.opt<std::string>("creatorPeerId").value_or("");
    // For an existing group this only adds: with a and b stored, sending b and c leaves a, b and
    // c. Dropping a member takes db_remove_group_member.
    return db_command(s, [&](Database& db) { create_group(db, id, name, members, creator); });
  });
  table.add("db_get_groups", lanes::read, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { return get_groups(db); });
  });
  table.add("db_delete_group", lanes::write, [](AppState& s, const Args& a) {
    auto id = a.get<std::string>("id");
    return db_command(s, [&](Database& db) { delete_group(db, id); });
  });
  table.add("db_remove_group_member", lanes::write, [](AppState& s, const Args& a) {
    auto group_id = a.get<std::string>("groupId");
    auto peer_id = a.get<std::string>("peerId");
    return db_command(s, [&](Database& db) { remove_group_member(db, group_id, peer_id); });
  });
  table.add("db_save_group_key", lanes::write, [](AppState& s, const Args& a) {
    auto group_id = a.get<std::string>("groupId");
    auto key = a.get<std::string>("symmetricKey");
    return db_command(s, [&](Database& db) { save_group_key(db, group_id, key); });
  });
  table.add("db_get_all_group_keys", lanes::read, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { return get_all_group_keys(db); });
  });
}

void register_reaction_and_setting_commands(CommandTable& table) {
  table.add("db_add_reaction", lanes::write, [](AppState& s, const Args& a) {
    auto message_id = a.get<std::string>("messageId");
    auto emoji = a.get<std::string>("emoji");
    auto peer_id = a.get<std::string>("peerId");
    return db_command(s, [&](Database& db) { add_reaction(db, message_id, emoji, peer_id); });
  });
  table.add("db_remove_reaction", lanes::write, [](AppState& s, const Args& a) {
    auto message_id = a.get<std::string>("messageId");
    auto emoji = a.get<std::string>("emoji");
    auto peer_id = a.get<std::string>("peerId");
    // A reaction is named by message, emoji and peer together, so removal takes the same three
    // values as adding.
    return db_command(s, [&](Database& db) { remove_reaction(db, message_id, emoji, peer_id); });
  });
  table.add("db_get_all_reactions", lanes::read, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { return get_all_reactions(db); });
  });
  table.add("db_get_app_setting", lanes::read, [](AppState& s, const Args& a) {
    auto key = a.get<std::string>("key");
    return db_command(s, [&](Database& db) {
      auto value = get_app_setting(db, key);
      // Keeps an unset key apart from an empty value: the first replies null, the second "". Both
      // branches are Json, which gives the conditional a single type.
      return value ? Json(*value) : Json();
    });
  });
  table.add("db_set_app_setting", lanes::write, [](AppState& s, const Args& a) {
    auto key = a.get<std::string>("key");
    auto value = a.get<std::string>("value");
    return db_command(s, [&](Database& db) { set_app_setting(db, key, value); });
  });
}

}  // namespace

// The register functions above are local to this file, so a new group of commands becomes
// available only once it is called from here.
void register_store_commands(CommandTable& table) {
  register_contact_commands(table);
  register_known_key_commands(table);
  register_group_commands(table);
  register_reaction_and_setting_commands(table);
}

}  // namespace lumafern::db
