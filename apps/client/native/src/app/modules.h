#pragma once

namespace lumafern {

class CommandTable;

// Each module adds its commands to the table.
namespace db {
void register_maintenance_commands(CommandTable& table);
void register_crash_report_commands(CommandTable& table);
void register_message_commands(CommandTable& table);
void register_store_commands(CommandTable& table);
void register_sync_commands(CommandTable& table);
}  // namespace db
namespace identity {
void register_commands(CommandTable& table);
}
namespace crypto {
void register_commands(CommandTable& table);
}
namespace files {
void register_commands(CommandTable& table);
}

}  // namespace lumafern
