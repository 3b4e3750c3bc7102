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

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Clang 14 (the fuzzing build) lacks the builtin that libstdc++'s std::source_location needs;
// the same information comes from the older builtins.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

// An internal fault that carries the place it was raised, for crash reports.
class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& message,
                         SourceLocation where = SourceLocation::current())
      : std::logic_error(message), where_(where) {}
  const SourceLocation& where() const noexcept { return where_; }

 private:
  SourceLocation where_;
};

}  // namespace lumafern
