#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "app/json.h"
#include "app/lanes.h"
#include "app/reply.h"
#include "app/state.h"

namespace lumafern {

// One command: decodes its named arguments, runs, returns the result. Throws CommandError for an
// ordinary failure; anything else is an internal fault.
using Handler = std::function<Reply(AppState&, const Args&)>;

// The one table from command name to handler, shared by every transport. Each command names
// the lane it runs on (app/lanes.h) beside its handler.
class CommandTable {
 public:
  void add(std::string name, LaneSpec lane, Handler handler);
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;
  // The lane of a command; a name that is not in the table is answered (with its error) on the
  // work lane.
  LaneSpec lane_of(std::string_view name) const;

  // Runs one command. Returns the result, or throws CommandError with the error string.
  // An internal fault inside the handler is recorded as a crash report and comes back as
  // an error string; it never ends the process.
  Reply call(AppState& state, std::string_view name, const Json& args) const;
  // The same, with the result as a JSON document (tests, in-process callers).
  Json invoke(AppState& state, std::string_view name, const Json& args) const {
    return call(state, name, args).to_json();
  }

 private:
  struct Entry {
    LaneSpec lane;
    Handler handler;
  };
  std::map<std::string, Entry, std::less<>> handlers_;
};

// The full table of the backend: every module's commands.
CommandTable build_command_table();

}  // namespace lumafern
