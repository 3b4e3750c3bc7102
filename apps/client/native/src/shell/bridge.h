#pragma once

#include <cstdint>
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
//   text:   {"id": <same>, "ok": true, "value": <json>} or {"id": <same>, "ok": false,
//           "error": "<text>"}
//   binary, for a command that answered raw bytes: 4-byte big-endian length N, N bytes of
//           {"id": <same>, "ok": true, "binaryValue": true}, then the bytes (the request frame's
//           layout).
struct BridgeAnswer {
  std::string frame;
  bool binary = false;
};
using Invoke = std::function<Reply(std::string_view cmd, const Json& args)>;
BridgeAnswer answer_request(const BridgeRequest& request, const Invoke& invoke);

// Messages a running command sends to the page that called it, before its answer (the
// updater's download progress). The page names a channel in the command's arguments; each
// message goes out as the text frame {"channel": <id>, "message": <json>}.
using ChannelSink = std::function<void(std::string frame)>;
void send_channel_message(std::uint64_t channel, const Json& message);
// Routes the channel messages of the commands run on this thread to `sink` while it lives.
class ChannelScope {
 public:
  explicit ChannelScope(ChannelSink sink);
  ~ChannelScope();
  ChannelScope(const ChannelScope&) = delete;
  ChannelScope& operator=(const ChannelScope&) = delete;

 private:
  friend void send_channel_message(std::uint64_t channel, const Json& message);
  ChannelSink sink_;
  ChannelScope* previous_;
};
// Sends one message on `channel` to the caller of the command running on this thread; does
// nothing when that caller cannot receive messages.
void send_channel_message(std::uint64_t channel, const Json& message);

}  // namespace lumafern::shell
