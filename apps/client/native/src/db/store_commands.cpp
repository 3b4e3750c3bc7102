#include "app/command_table.h"
#include "app/modules.h"

namespace lumafern::db {

void register_store_commands(CommandTable& /*table*/) {}

}  // namespace lumafern::db
