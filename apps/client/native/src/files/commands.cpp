#include "app/command_table.h"
#include "app/modules.h"

namespace lumafern::files {

void register_commands(CommandTable& /*table*/) {}

}  // namespace lumafern::files
