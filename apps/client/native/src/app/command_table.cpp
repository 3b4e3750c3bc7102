/*
 * Maps command names to a lane and a handler, and runs handlers so that their failures reach the
 * caller as CommandError. Registration through add comes first; a transport can then ask lane_of
 * where a command belongs and run it there with call.
 */
#include "app/command_table.h"

#include "app/crash_hook.h"

namespace lumafern {

void CommandTable::add(std::string name, LaneSpec lane, Handler handler) {
  auto [it, inserted] = handlers_.emplace(std::move(name), Entry{lane, std::move(handler)});
  // emplace keeps the first registration, and the name may already be moved from, so the message
  // reads the stored key.
  if (!inserted) throw InternalError("command registered twice: " + it->first);
}

bool CommandTable::contains(std::string_view name) const {
  return handlers_.contains(name);
}

LaneSpec CommandTable::lane_of(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? lanes::work : it->second.lane;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

Reply CommandTable::call(AppState& state, std::string_view name, const Json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) fail("unknown command `{}`", name);
  if (!args.is_null() && !args.is_object()) {
    fail("invalid args for command `{}`: {}", name, "expected a JSON object of named arguments");
  }
  // Null arguments act like an empty object. It is static because Args keeps a reference to the
  // object it is given.
  static const Json kNoArgs = Json::object();
  Args decoded(it->first, args.is_null() ? kNoArgs : args);
  try {
    return it->second.handler(state, decoded);
  } catch (const CommandError&) {
    // This clause must stay ahead of std::exception, a base of CommandError, or ordinary failures
    // would be recorded as crashes.
    throw;
  } catch (const InternalError& e) {
    const auto& w = e.where();
    crash::record_native_panic(e.what(),
                               fmt::format("{}:{}:{}", w.file_name(), w.line(), w.column()));
    fail("internal error in command `{}`: {}", name, e.what());
  } catch (const std::exception& e) {
    // A plain exception carries no source position, so the command name serves as the location.
    crash::record_native_panic(e.what(), fmt::format("command {}", name));
    fail("internal error in command `{}`: {}", name, e.what());
  } catch (...) {
    crash::record_native_panic("unknown panic", fmt::format("command {}", name));
    fail("internal error in command `{}`: {}", name, "unknown panic");
  }
}

}  // namespace lumafern
