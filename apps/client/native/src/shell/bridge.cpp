/*
 * Translates between WebSocket frames and command calls. A frame is parsed into a request, which
 * either carries an error or is run through the caller's invoke function; the result or failure is
 * rendered as one answer frame. While a command runs, a scope object on its thread gives its
 * channel messages their way out, so the scope has to be alive before the command starts.
 */
#include "shell/bridge.h"

#include <cstdint>
#include <exception>
#include <vector>

namespace lumafern::shell {

namespace {

// The innermost live scope of this thread; work handed to another thread does not see it.
thread_local ChannelScope* current_scope = nullptr;

BridgeRequest malformed(Json id, std::string why) {
  BridgeRequest r;
  r.id = std::move(id);
  r.error = "malformed request: " + why;
  return r;
}

// Errors found after the id was read carry it, so the page can match the answer to its call;
// earlier ones carry null. `whole` is filled on success only, and by then "args" has been moved
// out of it.
BridgeRequest from_json(std::string_view text, Json* whole = nullptr) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {  // a syntax error, or a number beyond double's range
    return malformed(nullptr, e.what());
  }
  if (!doc.is_object()) return malformed(nullptr, "expected a JSON object");
  Json id = doc.contains("id") ? doc["id"] : Json();
  if (!id.is_number()) return malformed(nullptr, "\"id\" must be a number");
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return malformed(id, "\"cmd\" must be a string");
  BridgeRequest r;
  r.id = std::move(id);
  r.cmd = cmd->get<std::string>();
  if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    r.args = std::move(*args);
  }
  if (whole) *whole = std::move(doc);
  return r;
}

std::string binary_answer(const std::string& header, const std::vector<std::uint8_t>& bytes) {
  std::string frame;
  frame.reserve(4 + header.size() + bytes.size());
  auto length = static_cast<std::uint32_t>(header.size());
  // Highest byte first: a 300-byte header gives 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  frame += header;
  frame.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return frame;
}

}  // namespace

BridgeRequest parse_text_frame(std::string_view frame) {
  return from_json(frame);
}

BridgeRequest parse_binary_frame(std::string_view frame) {
  if (frame.size() < 4) return malformed(nullptr, "binary frame shorter than its length prefix");
  auto byte = [&](std::size_t i) {
    // Through unsigned char first, since a signed char of 0x80 or more would spread its sign bit
    // over the higher bytes.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i]));
  };
  std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (length > frame.size() - 4) {
    return malformed(nullptr, "binary frame header length exceeds the frame");
  }
  Json doc;
  BridgeRequest r = from_json(frame.substr(4, length), &doc);
  if (r.error) return r;
  auto key = doc.find("binaryArg");
  if (key == doc.end() || !key->is_string()) {
    return malformed(r.id, "\"binaryArg\" must be a string in a binary frame");
  }
  if (!r.args.is_object()) return malformed(r.id, "\"args\" must be an object in a binary frame");
  std::string_view payload = frame.substr(4 + length);
  // Replaces a value "args" already had under this key; an empty payload gives an empty binary
  // value.
  r.args[key->get<std::string>()] =
      Json::binary(Json::binary_t::container_type(payload.begin(), payload.end()));
  return r;
}

BridgeAnswer answer_request(const BridgeRequest& request, const Invoke& invoke) {
  Json answer = Json::object();
  answer["id"] = request.id;
  if (request.error) {
    answer["ok"] = false;
    answer["error"] = *request.error;
  } else {
    try {
      Reply value = invoke(request.cmd, request.args);
      answer["ok"] = true;
      if (value.is_bytes()) {
        answer["binaryValue"] = true;
        return {binary_answer(answer.dump(), value.raw()), true};
      }
      // The value is spliced in as text: a command may have rendered it itself.
      std::string head = answer.dump();
      // Dropping the closing brace reopens the object: {"id":7,"ok":true} and the value 3 become
      // {"id":7,"ok":true,"value":3}.
      head.pop_back();
      return {head + ",\"value\":" + value.dump() + "}"};
    } catch (const std::exception& e) {
      answer = Json{{"id", request.id}, {"ok", false}, {"error", e.what()}};
    } catch (...) {
      answer = Json{{"id", request.id}, {"ok", false}, {"error", "unknown failure"}};
    }
  }
  // Error texts may hold invalid UTF-8, on which a default dump throws; here, outside the try, bad
  // bytes are replaced instead.
  return {answer.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

ChannelScope::ChannelScope(ChannelSink sink) : sink_(std::move(sink)), previous_(current_scope) {
  current_scope = this;
}

// Scopes nest, so they must end in reverse order on the thread that made them.
ChannelScope::~ChannelScope() {
  current_scope = previous_;
}

void send_channel_message(std::uint64_t channel, const Json& message) {
  if (!current_scope || !current_scope->sink_) return;
  Json frame{{"channel", channel}, {"message", message}};
  current_scope->sink_(frame.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace lumafern::shell
