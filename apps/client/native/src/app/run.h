#pragma once

#include <iosfwd>
#include <memory>

#include "app/command_table.h"
#include "app/lanes.h"
#include "app/state.h"

namespace lumafern {

// The backend without any window: its state and the command table.
struct Backend {
  Backend() : state(resolve_data_dir) {}
  // A backend whose data directory is fixed (tests, tools).
  explicit Backend(std::filesystem::path data_dir) : state(std::move(data_dir)) {}

  AppState state;
  CommandTable table = build_command_table();

  Reply call(std::string_view name, const Json& args) { return table.call(state, name, args); }
  Json invoke(std::string_view name, const Json& args) { return table.invoke(state, name, args); }
};

// The set-up sequence: resolves the data directory, opens and migrates the database, registers
// `DbState` and installs the crash hook (importing a crash file a fatal signal left behind).
// Diagnostics go to `log`. Throws CommandError with the failed step's message.
void set_up(Backend& backend, std::ostream& log);

// The read connections a running backend keeps beside the writer, one per read thread.
inline constexpr std::size_t kReadConnections = 2;

// The lanes' hooks for a backend whose readers are open (AppState::open_readers): each read
// thread runs on its own read connection; an exclusive command detaches the search index from
// every reader before it runs and attaches it again after, as the writer then has it.
LaneHooks backend_lane_hooks(Backend& backend);

// The exit path: finalises the change feed; a failure is printed on `err` and ignored.
void shut_down(Backend& backend, std::ostream& err);

// Answers one JSON request line {"cmd": ..., "args": {...}} with one JSON answer line
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
std::string answer_request_line(Backend& backend, std::string_view line);

// Reads request lines from `in` until end of input, writing one answer line each to `out`.
void serve_lines(Backend& backend, std::istream& in, std::ostream& out);

}  // namespace lumafern
