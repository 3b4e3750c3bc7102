#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/reply.h"

namespace lumafern::shell {

// One request read from the bridge WebSocket.
//   text frame:   {"id": <number>, "cmd": "<name>", "args": {...}}
//   binary frame: 4-byte big-endian length N, N bytes of the same JSON plus
//                 "binaryArg": "<key>", then raw bytes that become args[<key>] (a JSON binary
//                 value, which the bytes decoder accepts like an array of numbers).
// A frame that cannot be read carries `error` and is answered without running anything.
struct BridgeRequest {
  Json id;  // the caller's number, or null when it could not be read
  std::string cmd;
  Json args = Json::object();
  std::optional<std::string> error;
};

BridgeRequest parse_text_frame(std::string_view frame);
BridgeRequest parse_binary_frame(std::string_view frame);

// Runs a parsed request through `invoke` (which throws CommandError, or anything else, for a
// failure) and renders the answer frame:
//   {"id": <same>, "ok": true, "value": <json>} or {"id": <same>, "ok": false, "error": "<text>"}
using Invoke = std::function<Reply(std::string_view cmd, const Json& args)>;
std::string answer_request(const BridgeRequest& request, const Invoke& invoke);

}  // namespace lumafern::shell
