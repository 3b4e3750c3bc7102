/*
 * Maps level names to values and back, and writes each event as one line of JSON. Logger's level
 * methods test the threshold before they call write, which does not test it again. The whole line
 * is built before the mutex is taken, so threads wait for each other only while writing and
 * flushing.
 */
#include "log.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace lumafern::signaling {

std::optional<LogLevel> parse_log_level(std::string_view text) {
  if (text == "debug") return LogLevel::debug;
  if (text == "info") return LogLevel::info;
  if (text == "warn") return LogLevel::warn;
  if (text == "error") return LogLevel::error;
  if (text == "off") return LogLevel::off;
  return std::nullopt;
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
    case LogLevel::off:
      break;
  }
  // Reached for off and for a value outside the enum.
  return "off";
}

namespace {

std::string utc_timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  // What the cut to whole seconds left over: 12.345 s gives 345.
  auto millis = duration_cast<milliseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

void Logger::write(LogLevel level, std::string_view event, std::initializer_list<LogField> fields) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["ts"] = utc_timestamp();
  line["level"] = log_level_name(level);
  line["event"] = event;
  // A field named ts, level or event replaces the value set above, since keys are unique in the
  // object.
  for (const auto& [key, value] : fields) line[std::string(key)] = value;
  // Text from clients may hold invalid UTF-8; replace it rather than throw.
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace lumafern::signaling
