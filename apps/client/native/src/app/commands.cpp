/*
 * Builds a new command table by passing it through the modules' register functions; a name added
 * twice makes CommandTable::add throw, so no table is returned.
 */
#include "app/command_table.h"
#include "app/modules.h"

namespace lumafern {

CommandTable build_command_table() {
  CommandTable table;
  identity::register_commands(table);
  crypto::register_commands(table);
  files::register_commands(table);
  db::register_message_commands(table);
  db::register_store_commands(table);
  db::register_sync_commands(table);
  db::register_crash_report_commands(table);
  db::register_maintenance_commands(table);
  return table;
}

}  // namespace lumafern
