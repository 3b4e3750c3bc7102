#include "app/command_table.h"
#include "app/modules.h"

namespace lumafern::db {

void register_message_commands(CommandTable& /*table*/) {}

}  // namespace lumafern::db
