// The shell's plugin commands, without a display or a notification service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/command_table.h"
#include "shell/plugins.h"
#include "shell/updater.h"

namespace lumafern::shell {
namespace {

// Runs the plugin commands through a real command table and compares their replies and error
// texts. Exit and restart requests end in a recorder instead of stopping the test process, so they
// can be counted afterwards. Environment variables are overridden for the length of a test to take
// away the notification bus or the display, which makes the failures the same on a desktop and on
// a build machine.
struct RecordingControl : ProcessControl {
  void request_exit(int code) override { exits.push_back(code); }
  void request_restart() override { ++restarts; }
  std::vector<int> exits;
  int restarts = 0;
};

// Unsets an environment variable (or sets it) for the life of the object.
class EnvOverride {
 public:
  // The old value is copied before the change, since setenv may invalidate the pointer getenv
  // returned. A null value means unset.
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvOverride() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class PluginTest : public ::testing::Test {
 protected:
  PluginTest() { register_plugin_commands(table_, control_, updater_); }
  Json invoke(const char* cmd, const Json& args = Json::object()) {
    return table_.invoke(state_, cmd, args);
  }
  // Gives the message of a CommandError, or a marker text when the command succeeds. Other
  // exception types pass through and fail the test.
  std::string error_of(const char* cmd, const Json& args = Json::object()) {
    try {
      invoke(cmd, args);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "<no error>";
  }
  RecordingControl control_;
  updater::Updater updater_{updater::Settings{"", "", "0.6.4", "linux-x86_64"}, "/usr/bin/x"};
  // Declared after control_ and updater_, so it is destroyed before the objects its commands were
  // registered with.
  CommandTable table_;
  AppState state_{std::filesystem::path(".")};
};

TEST_F(PluginTest, ProcessAndUpdaterCommands) {
  EXPECT_EQ(error_of("plugin:updater|check"), "updates are not configured in this build");
  // The check above failed, so no update was ever handed out under id 1.
  EXPECT_EQ(error_of("plugin:updater|download_and_install", {{"rid", 1}}), "unknown update: 1");
  EXPECT_EQ(invoke("plugin:process|exit", {{"code", 3}}), nullptr);
  EXPECT_EQ(invoke("plugin:process|exit"), nullptr);
  // The second exit gave no code and counts as 0.
  EXPECT_EQ(control_.exits, (std::vector<int>{3, 0}));
  EXPECT_EQ(invoke("plugin:process|restart"), nullptr);
  EXPECT_EQ(control_.restarts, 1);
  EXPECT_EQ(error_of("plugin:process|exit", {{"code", "x"}}),
            "invalid args `code` for command `plugin:process|exit`: invalid type: string \"x\", "
            "expected i64");
}

TEST_F(PluginTest, NotificationsWithoutAServiceSayNoClearly) {
  // Nothing can listen at this path, so connecting fails even where a real session bus is running.
  EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumafern-test-bus");
  EXPECT_EQ(invoke("plugin:notification|is_permission_granted"), false);
  EXPECT_EQ(invoke("plugin:notification|request_permission"), "denied");
  std::string error =
      error_of("plugin:notification|notify", {{"options", {{"title", "Ann"}, {"body", "hi"}}}});
  EXPECT_EQ(error.rfind("failed to show notification: ", 0), 0u) << error;
  // The bus is still unreachable, yet the error is about the title: arguments are checked before
  // the service is contacted.
  EXPECT_EQ(error_of("plugin:notification|notify", {{"options", {{"body", "no title"}}}}),
            "invalid args `title` for command `plugin:notification|notify`: missing title");
}

TEST_F(PluginTest, DialogsWithoutADisplayFailClearly) {
  // Both variables have to go, because either one would count as a display.
  EnvOverride display("DISPLAY", nullptr);
  EnvOverride wayland("WAYLAND_DISPLAY", nullptr);
  const std::string no_display =
      "dialogs need a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  EXPECT_EQ(error_of("plugin:dialog|message", {{"message", "hello"}}), no_display);
  EXPECT_EQ(error_of("plugin:dialog|confirm", {{"message", "sure?"}, {"title", "t"}}), no_display);
  EXPECT_EQ(error_of("plugin:dialog|open", {{"options", {{"multiple", true}}}}), no_display);
  // With no display either, the missing argument is what gets reported, so it is checked first.
  EXPECT_EQ(error_of("plugin:dialog|message", Json::object()),
            "invalid args `message` for command `plugin:dialog|message`: command "
            "plugin:dialog|message missing required key message");
}

}  // namespace
}  // namespace lumafern::shell
