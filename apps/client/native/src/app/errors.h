#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace lumafern {

// An ordinary, expected failure of a command: its text goes back to the caller unchanged.
// Anything else thrown out of a command is an internal fault (see CommandTable::invoke).
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message) : std::runtime_error(message) {}
};

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw CommandError(fmt::format(format, std::forward<Args>(args)...));
}

// An internal fault that carries the place it was raised, for crash reports.
class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& message,
                         std::source_location where = std::source_location::current())
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace lumafern
