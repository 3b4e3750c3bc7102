#pragma once

// What one text message of a client asks the server to do, decided without any I/O: the size,
// nesting and JSON checks and the field checks of each message type, in the order the server
// applies them. The connection carries the decision out (answers, relays, closes); keeping the
// decision here lets every check be exercised without a socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol.h"

namespace lumafern::signaling::inbound {

// Where the connection stands in its registration.
enum class Phase { awaiting_register, awaiting_response, registered };

// Over the size limit: the connection is closed with 1009 "message too big".
struct TooBig {};
// An error frame with `message` goes back; the connection stays open.
struct Error {
  std::string_view message;
};
// A `register` that is refused: the connection is closed (policy violation) with `reason`.
struct Reject {
  std::string_view reason;
};
struct Pong {};
struct Register {
  PeerKey key{};
  std::string display_name;
  std::string device_id;
  std::optional<GeoPoint> geo;
};
// A `challenge-response`; no signature when the field is not 64 bytes of hex (the verification
// then fails like a wrong signature).
struct ChallengeResponse {
  std::optional<std::array<uint8_t, 64>> signature;
};
// A `signal` for `target`: the relayed frame is
// {"type":"signal","fromPeerId":"<sender>","payload":<payload()>}, with payload() the JSON text
// of the payload object: a piece of the message itself, or text written from its document.
struct Signal {
  PeerKey target{};
  std::string_view borrowed;  // into the classified text
  std::string owned;
  std::string_view payload() const { return borrowed.empty() ? std::string_view(owned) : borrowed; }
};
struct ConnectToPeer {
  PeerKey target{};
  std::string target_text;  // the targetPeerId as the client wrote it, echoed in the answer
};
struct ContactRequest {
  PeerKey target{};
  std::string display_name;
};
struct GeoUpdate {
  GeoPoint geo;
};

// `mailbox-deposit`: an envelope (the JSON text of an object) for `target`, named by the
// sender's `message_id` in the answer.
struct MailboxDeposit {
  PeerKey target{};
  std::string message_id;
  std::string envelope;
};
// `mailbox-collect`: the sender's own envelopes.
struct MailboxCollect {};
// `mailbox-ack`: envelopes of the sender's own mailbox to delete.
struct MailboxAck {
  std::vector<std::string> ids;
};

using Action =
    std::variant<TooBig, Error, Reject, Pong, Register, ChallengeResponse, Signal, ConnectToPeer,
                 ContactRequest, GeoUpdate, MailboxDeposit, MailboxCollect, MailboxAck>;

inline constexpr std::size_t kMaxMailboxMessageIdChars = 64;
inline constexpr std::size_t kMaxMailboxAckIds = 100;
inline constexpr std::size_t kMaxMailboxIdChars = 48;

// Decides what `text` asks for. `max_chars` is the size limit in UTF-16 code units for the
// connection's phase. `fast_signals` lets a registered connection's ordinary `signal` frames be
// relayed without building a document (see scan_top_level); the decision is the same either way.
Action classify(std::string_view text, Phase phase, std::size_t max_chars,
                bool fast_signals = true);

}  // namespace lumafern::signaling::inbound
