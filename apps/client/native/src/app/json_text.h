#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumafern {

// Appends `text` as a JSON string literal, exactly as Json::dump writes it (no ASCII escaping,
// invalid UTF-8 replaced by U+FFFD).
void append_json_string(std::string& out, std::string_view text);

// Appends an integer as JSON.
void append_json_int(std::string& out, std::int64_t value);

}  // namespace lumafern
