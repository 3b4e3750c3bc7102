#pragma once

#include <optional>
#include <string>

#include "app/json.h"

namespace lumafern {

// A command's result: a JSON document, or JSON text the command rendered itself. Large lists
// (all stored messages) are written straight from the database rows into text, which is several
// times faster than building a document and serialising it.
class Reply {
 public:
  Reply() = default;
  Reply(Json value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  static Reply rendered(std::string json_text) {
    Reply r;
    r.text_ = std::move(json_text);
    return r;
  }

  // The JSON text of the result (invalid UTF-8 in strings is replaced).
  std::string dump() const {
    if (text_) return *text_;
    return value_.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The result as a document (parsed when it was rendered as text).
  Json to_json() && {
    if (text_) return Json::parse(*text_);
    return std::move(value_);
  }

 private:
  Json value_;
  std::optional<std::string> text_;
};

}  // namespace lumafern
