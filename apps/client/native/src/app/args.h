#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors.h"
#include "app/json.h"

namespace lumafern {

using Bytes = std::vector<std::uint8_t>;

// A value that does not decode as the expected type. The text follows the usual JSON decoder
// wording ("invalid type: integer `5`, expected a string", "missing field `id`").
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& description) : std::runtime_error(description) {}
};

// Describes a JSON value the way the decoder's messages name it.
std::string describe_json(const Json& value);
[[noreturn]] void type_mismatch(const Json& value, std::string_view expected);

// Decoder<T>::decode(json) -> T, throwing DecodeError. Specialise it for records.
template <typename T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static std::string decode(const Json& v);
};
template <>
struct Decoder<bool> {
  static bool decode(const Json& v);
};
template <>
struct Decoder<std::int64_t> {
  static std::int64_t decode(const Json& v);
};
template <>
struct Decoder<std::uint64_t> {
  static std::uint64_t decode(const Json& v);
};
template <>
struct Decoder<std::uint32_t> {
  static std::uint32_t decode(const Json& v);
};
template <>
struct Decoder<Bytes> {
  static Bytes decode(const Json& v);
};
template <>
struct Decoder<Json> {
  static Json decode(const Json& v) { return v; }
};
template <typename T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const Json& v) {
    if (!v.is_array()) type_mismatch(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(Decoder<T>::decode(item));
    return out;
  }
};
template <typename T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Decoder<T>::decode(v);
  }
};

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Field access inside a record argument (a JSON object). A missing optional field is nullopt.
template <typename T>
T field(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) {
    if constexpr (kIsOptional<T>) {
      return std::nullopt;
    } else {
      throw DecodeError(std::string("missing field `") + name + "`");
    }
  }
  return Decoder<T>::decode(*it);
}

inline void expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) type_mismatch(v, what);
}

// The named arguments of one command call.
class Args {
 public:
  Args(std::string_view command, const Json& object) : command_(command), object_(object) {}

  // A required argument: a missing key fails with "command {} missing required key {}".
  template <typename T>
  T get(const char* key) const {
    auto it = object_.is_object() ? object_.find(key) : object_.end();
    if (it == object_.end()) {
      invalid(key, fmt::format("command {} missing required key {}", command_, key));
    }
    return decode<T>(key, *it);
  }

  // An optional argument: absent or null decodes as nullopt.
  template <typename T>
  std::optional<T> opt(const char* key) const {
    auto it = object_.is_object() ? object_.find(key) : object_.end();
    if (it == object_.end() || it->is_null()) return std::nullopt;
    return decode<T>(key, *it);
  }

  std::string_view command() const { return command_; }

 private:
  template <typename T>
  T decode(const char* key, const Json& value) const {
    try {
      return Decoder<T>::decode(value);
    } catch (const DecodeError& e) {
      invalid(key, e.what());
    }
  }
  [[noreturn]] void invalid(const char* key, const std::string& description) const {
    fail("invalid args `{}` for command `{}`: {}", key, command_, description);
  }

  std::string_view command_;
  const Json& object_;
};

}  // namespace lumafern
