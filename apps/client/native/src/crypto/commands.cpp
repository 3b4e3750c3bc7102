#include "app/command_table.h"
#include "app/modules.h"

namespace lumafern::crypto {

void register_commands(CommandTable& /*table*/) {}

}  // namespace lumafern::crypto
