/*
 * Drives a backend without a window: opens its database, ties read connections to lane threads,
 * answers JSON requests line by line and finalises the database at exit. set_up has to run before
 * any command that needs the database, because it registers it. Each request goes through the
 * command table, and a standard exception becomes an error answer.
 */
#include "app/run.h"

#include <iostream>
#include <optional>
#include <string>

#include "app/crash_hook.h"

namespace lumafern {

void set_up(Backend& backend, std::ostream& log) {
  db::StartupOptions options{backend.state.data_dir(), db::default_extension_candidates()};
  db::Database database = db::open_database(options, log);
  // Taken before the move, because the crash calls below still need it.
  auto db_path = database.path();
  backend.state.register_db(std::move(database));
  crash::install(db_path);
  crash::import_pending(db_path);
}

LaneHooks backend_lane_hooks(Backend& backend) {
  // One slot per thread, since a scope sets a thread-local pointer and must be reset on the thread
  // that made it.
  static thread_local std::optional<AppState::ReaderScope> reader;
  AppState& state = backend.state;
  LaneHooks hooks;
  hooks.enter_reader = [&state](std::size_t index) {
    // A thread past the open readers (index 2 of 2) gets no scope, so its with_db calls use the
    // writer.
    if (index < state.reader_count()) reader.emplace(state, index);
  };
  hooks.leave_reader = [](std::size_t) { reader.reset(); };
  hooks.before_exclusive = [&state] { state.detach_readers(); };
  hooks.after_exclusive = [&state] {
    if (state.has_db()) state.sync_readers();
  };
  return hooks;
}

void shut_down(Backend& backend, std::ostream& err) {
  if (!backend.state.has_db()) return;
  try {
    backend.state.with_db([](db::Database& db) { db.finalize_crr(); });
  } catch (const std::exception& e) {
    err << "[db] crsql_finalize error on exit: " << e.what() << std::endl;
  }
}

std::string answer_request_line(Backend& backend, std::string_view line) {
  Json answer;
  try {
    Json request = Json::parse(line);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      throw CommandError("request must be a JSON object with a string \"cmd\"");
    }
    Json args = request.value("args", Json::object());
    Reply value = backend.call(request["cmd"].get<std::string>(), args);
    // Spliced in as text, so a rendered reply is not parsed again.
    return "{\"ok\":true,\"value\":" + value.dump() + "}";
  } catch (const Json::exception& e) {  // from the parse: bad syntax or a number out of range
    answer = Json{{"ok", false}, {"error", std::string("malformed request: ") + e.what()}};
  } catch (const std::exception& e) {
    answer = Json{{"ok", false}, {"error", e.what()}};
  }
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void serve_lines(Backend& backend, std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    // A blank line, or a lone "\r", gets no answer line.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    out << answer_request_line(backend, line) << '\n' << std::flush;
  }
}

}  // namespace lumafern
