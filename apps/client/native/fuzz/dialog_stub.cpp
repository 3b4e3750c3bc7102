// The desktop dialogs of the bridge fuzz target: answered at once, without a display. What a
// dialog answers depends only on its arguments, so that an input replays the same way.
#include <string>
#include <vector>

#include "app/errors.h"
#include "shell/plugins.h"

namespace lumafern::shell::dialogs {

namespace {
bool closing = false;
}

void message(const std::string& text, const std::string&, Kind, const std::string&) {
  if (closing) fail("the application is closing");
  (void)text;
}

bool confirm(const std::string& text, const std::string& title, Kind, const std::string&,
             const std::string&) {
  if (closing) fail("the application is closing");
  return (text.size() + title.size()) % 2 == 0;
}

std::vector<std::string> open(const OpenOptions& options) {
  if (closing) fail("the application is closing");
  // The user cancels, or picks the default path (twice when several may be chosen).
  if (options.default_path.empty()) return {};
  std::vector<std::string> paths{options.default_path};
  if (options.multiple) paths.push_back(options.default_path);
  return paths;
}

void dismiss() {
  closing = true;
}

}  // namespace lumafern::shell::dialogs
