#pragma once

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumafern::signaling {

enum class LogLevel { debug, info, warn, error, off };

std::optional<LogLevel> parse_log_level(std::string_view text);
std::string_view log_level_name(LogLevel level);

// One log field: a key and a JSON value (string, number, bool, null).
using LogField = std::pair<std::string_view, nlohmann::ordered_json>;

// Writes one JSON object per line: {"ts": ..., "level": ..., "event": ..., fields...}.
// Safe to call from any thread; lines never interleave.
class Logger {
 public:
  explicit Logger(LogLevel threshold = LogLevel::info, std::FILE* out = stderr)
      : threshold_(threshold), out_(out) {}

  bool enabled(LogLevel level) const { return level >= threshold_ && threshold_ != LogLevel::off; }
  void write(LogLevel level, std::string_view event, std::initializer_list<LogField> fields = {});

  void debug(std::string_view event, std::initializer_list<LogField> fields = {}) {
    if (enabled(LogLevel::debug)) write(LogLevel::debug, event, fields);
  }
  void info(std::string_view event, std::initializer_list<LogField> fields = {}) {
    if (enabled(LogLevel::info)) write(LogLevel::info, event, fields);
  }
  void warn(std::string_view event, std::initializer_list<LogField> fields = {}) {
    if (enabled(LogLevel::warn)) write(LogLevel::warn, event, fields);
  }
  void error(std::string_view event, std::initializer_list<LogField> fields = {}) {
    if (enabled(LogLevel::error)) write(LogLevel::error, event, fields);
  }

 private:
  LogLevel threshold_;
  std::FILE* out_;
  std::mutex mu_;
};

}  // namespace lumafern::signaling
