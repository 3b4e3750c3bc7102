#pragma once

#include <string>
#include <vector>

namespace lumafern {
class CommandTable;
}

namespace lumafern::shell {

namespace updater {
class Updater;
}

// What the process plugin asks of the running application. Both take effect after the
// current command has been answered: the exit path runs (change feed finalised, database
// closed, server stopped), then the process ends or starts again.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
};

// Adds the shell's plugin commands to the table:
//   "plugin:notification|is_permission_granted", "plugin:notification|request_permission",
//   "plugin:notification|notify", "plugin:dialog|message", "plugin:dialog|confirm",
//   "plugin:dialog|open", "plugin:process|exit", "plugin:process|restart",
//   "plugin:updater|check", "plugin:updater|download_and_install".
void register_plugin_commands(CommandTable& table, ProcessControl& process,
                              updater::Updater& updater);

// Desktop notifications through the freedesktop notification service on the session bus.
namespace notifications {
// True when a notification service answers on the session bus.
bool service_available();
// Shows one notification; throws CommandError "failed to show notification: {}".
void show(const std::string& title, const std::string& body);
}  // namespace notifications

// Native GTK dialogs on the command thread. Each throws CommandError when no display can be
// opened.
namespace dialogs {
enum class Kind { info, warning, error };
void message(const std::string& text, const std::string& title, Kind kind,
             const std::string& ok_label);
bool confirm(const std::string& text, const std::string& title, Kind kind,
             const std::string& ok_label, const std::string& cancel_label);
struct OpenOptions {
  std::string title;
  std::string default_path;
  bool multiple = false;
  bool directory = false;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<Filter> filters;
};
// The chosen paths; empty when the user cancelled.
std::vector<std::string> open(const OpenOptions& options);
// The application is closing: a dialog on screen is cancelled and no new one opens. Callable
// from any thread.
void dismiss();
}  // namespace dialogs

}  // namespace lumafern::shell
