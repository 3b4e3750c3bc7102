#include "app/command_table.h"
#include "app/modules.h"

namespace lumafern::identity {

void register_commands(CommandTable& /*table*/) {}

}  // namespace lumafern::identity
