#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"

namespace lumafern {

// A command's result: a JSON document, JSON text the command rendered itself, or raw bytes.
// Large lists (all stored messages) are written straight from the database rows into text, which
// is several times faster than building a document and serialising it. Bytes (a file chunk) go to
// the page's bridge as a binary frame; a text transport gets them as a Base64 string.
class Reply {
 public:
  Reply() = default;
  Reply(Json value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  static Reply rendered(std::string json_text) {
    Reply r;
    r.text_ = std::move(json_text);
    return r;
  }
  static Reply bytes(std::vector<std::uint8_t> data) {
    Reply r;
    r.bytes_ = std::move(data);
    return r;
  }

  bool is_bytes() const { return bytes_.has_value(); }
  // The raw bytes of a bytes result (empty for any other).
  const std::vector<std::uint8_t>& raw() const {
    static const std::vector<std::uint8_t> none;
    return bytes_ ? *bytes_ : none;
  }

  // The JSON text of the result (invalid UTF-8 in strings is replaced).
  std::string dump() const {
    if (text_) return *text_;
    if (bytes_) return Json(base64()).dump();
    return value_.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The result as a document (parsed when it was rendered as text).
  Json to_json() && {
    if (text_) return Json::parse(*text_);
    if (bytes_) return Json(base64());
    return std::move(value_);
  }

 private:
  std::string base64() const;

  Json value_;
  std::optional<std::string> text_;
  std::optional<std::vector<std::uint8_t>> bytes_;
};

}  // namespace lumafern
