/*
 * Turns JSON values into the C++ types that command arguments ask for and rejects anything else
 * with a DecodeError that names what was found and what was expected. The decoders test the JSON
 * kind before reading, so nothing is coerced: the string "5" is not accepted as an integer. A
 * wrong kind goes through type_mismatch ("invalid type"), while an integer outside the target's
 * range is reported as "invalid value".
 */
#include "app/args.h"

#include <limits>

namespace lumafern {

// Strings are dumped, so they appear quoted and escaped. Arrays and objects are named by kind
// only, which keeps their contents out of the message; a binary value falls to the default.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void type_mismatch(const Json& value, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", describe_json(value), expected));
}

std::string Decoder<std::string>::decode(const Json& v) {
  if (!v.is_string()) type_mismatch(v, "a string");
  return v.get<std::string>();
}

bool Decoder<bool>::decode(const Json& v) {
  if (!v.is_boolean()) type_mismatch(v, "a boolean");
  return v.get<bool>();
}

std::int64_t Decoder<std::int64_t>::decode(const Json& v) {
  // The library's is_number_integer is also true for unsigned values, so the signed form has to be
  // picked out by excluding them.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775808 is one more than an int64 holds and would turn negative in the cast
    // below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodeError(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<std::int64_t>(u);
  }
  type_mismatch(v, "i64");
}

std::uint64_t Decoder<std::uint64_t>::decode(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // Values built in-process may hold a non-negative number in the signed form.
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    throw DecodeError(fmt::format("invalid value: integer `{}`, expected u64", n));
  }
  type_mismatch(v, "u64");
}

std::uint32_t Decoder<std::uint32_t>::decode(const Json& v) {
  if (v.is_number_integer()) {
    bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    // 4294967295 is the largest value accepted; 4294967296 and -1 both end in the "invalid value"
    // error, and 1.5 is a type mismatch.
    if (!negative && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    throw DecodeError(fmt::format("invalid value: {}, expected u32", describe_json(v)));
  }
  type_mismatch(v, "u32");
}

Bytes Decoder<Bytes>::decode(const Json& v) {
  // Bytes sent by the bridge as a binary WebSocket frame arrive as a JSON binary value.
  if (v.is_binary()) return Bytes(v.get_binary().begin(), v.get_binary().end());
  if (!v.is_array()) type_mismatch(v, "a sequence");
  Bytes out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // In an array, 0 to 255 are accepted, 256 and -1 are invalid values, and "a" or 1.5 is an
    // invalid type. One bad element rejects the whole sequence.
    if (item.is_number_unsigned() || (item.is_number_integer() && item.get<std::int64_t>() >= 0)) {
      auto n = item.get<std::uint64_t>();
      if (n > 255) throw DecodeError(fmt::format("invalid value: integer `{}`, expected u8", n));
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (item.is_number_integer()) {
      throw DecodeError(
          fmt::format("invalid value: integer `{}`, expected u8", item.get<std::int64_t>()));
    } else {
      type_mismatch(item, "u8");
    }
  }
  return out;
}

}  // namespace lumafern
