#pragma once

namespace lumafern::shell {

// The `lumafern` application: sets up the backend, serves the embedded UI and the command
// bridge on the loopback interface and opens the Chromium app window on it (or, with
// --no-window, prints "LUMAFERN_URL=<url>"). Returns the process exit status once the window
// closes, SIGINT/SIGTERM arrives or the page asks to exit; restarts the process in place when
// the page asks for that.
int run_app(int argc, char** argv);

}  // namespace lumafern::shell
