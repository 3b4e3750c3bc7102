/*
 * Turns the text of one client message into an Action: a validated request, or a TooBig, Error or
 * Reject that says why it was refused. classify() is the entry point; it checks size and nesting
 * on the raw text, tries a shortcut for signals, then parses the JSON and picks a helper by
 * "type". The helpers check fields in a fixed order and report the first failure. No state is kept
 * between calls: the caller passes in the phase, which decides what a client may send.
 */
#include "inbound.h"

#include <sodium.h>

namespace lumafern::signaling::inbound {

namespace {

// `"` + 64 hex digits + `"`: a PeerId written without escapes.
std::optional<PeerKey> plain_peer_id(std::string_view quoted) {
  if (quoted.size() != 66 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  return parse_peer_id(quoted.substr(1, 64));
}

// A string field of 1 to max_chars characters.
const std::string* bounded_string(const Json& msg, const char* key, std::size_t max_chars) {
  // Returns a pointer into msg, valid while msg lives, or null when the field is missing, not a
  // string, empty or too long. The limit applies to code_points(), not to the byte count.
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return nullptr;
  const auto& s = it->get_ref<const std::string&>();
  std::size_t n = code_points(s);
  return n >= 1 && n <= max_chars ? &s : nullptr;
}

// The common frame of a registered client, decided without building a document: the payload's
// text is passed on as the client wrote it once the whole frame is known to be valid JSON.
// Anything unusual takes the full parse, which also produces the error messages.
std::optional<Signal> fast_signal(std::string_view text) {
  // An empty result is no error; it sends classify() on to the full parse. The type is compared
  // with its quotes because the scanned fields are raw JSON text.
  TopLevelFields f = scan_top_level(text);
  if (!f.object || f.type != R"("signal")" || f.payload.empty() || f.payload.front() != '{') {
    return std::nullopt;
  }
  auto target = plain_peer_id(f.target_peer_id);
  // Json::accept reads the whole text, so it runs after the cheaper checks. It can't be dropped:
  // the payload is passed on unparsed, and the field scan alone doesn't stand for valid JSON.
  if (!target || !Json::accept(text)) return std::nullopt;
  Signal signal;
  signal.target = *target;
  signal.borrowed = f.payload;
  return signal;
}

std::optional<PeerKey> target_of(const Json& msg) {
  auto t = msg.find("targetPeerId");
  if (t == msg.end() || !t->is_string()) return std::nullopt;
  return parse_peer_id(t->get_ref<const std::string&>());
}

constexpr Error kInvalidTarget{"invalid targetPeerId"};

// A bad field gives Reject, which no other message type produces, while registering twice gives a
// plain Error. A register sent while a challenge is pending is accepted here, as only the
// registered phase is refused.
Action classify_register(const Json& msg, Phase phase) {
  if (phase == Phase::registered) return Error{"already registered"};
  Register r;
  auto peer = msg.find("peerId");
  std::optional<PeerKey> key;
  if (peer != msg.end() && peer->is_string()) key = parse_peer_id(peer->get<std::string>());
  if (!key) return Reject{"invalid peerId"};
  r.key = *key;
  const std::string* name = bounded_string(msg, "displayName", kMaxDisplayNameChars);
  if (!name) return Reject{"invalid displayName"};
  const std::string* device = bounded_string(msg, "deviceId", kMaxDeviceIdChars);
  if (!device) return Reject{"invalid deviceId"};
  auto version = msg.find("protocolVersion");
  // A version written as 1.0 parses as a floating-point number and is refused even if its value
  // matches.
  if (version == msg.end() || !version->is_number_integer() ||
      version->get<int64_t>() != kProtocolVersion) {
    return Reject{"unsupported protocolVersion"};
  }
  // A missing or null geo leaves r.geo empty. Anything else has to parse, so a malformed position
  // fails the registration instead of being ignored.
  if (auto g = msg.find("geo"); g != msg.end() && !g->is_null()) {
    r.geo = parse_geo(*g);
    if (!r.geo) return Reject{"invalid geo"};
  }
  r.display_name = *name;
  r.device_id = *device;
  return r;
}

// A missing or malformed signature isn't an error at this stage: the response is returned without
// one, and the code that handles it decides the outcome.
Action classify_challenge_response(const Json& msg, Phase phase) {
  if (phase == Phase::registered) return Error{"already registered"};
  if (phase != Phase::awaiting_response) return Error{"no challenge pending"};
  ChallengeResponse response;
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  auto s = msg.find("signature");
  if (s != msg.end() && s->is_string() &&
      from_hex(s->get_ref<const std::string&>(), sig.data(), sig.size())) {
    response.signature = sig;
  }
  return response;
}

Action classify_signal(const Json& msg) {
  auto target = target_of(msg);
  if (!target) return kInvalidTarget;
  auto payload = msg.find("payload");
  if (payload == msg.end() || !payload->is_object()) return Error{"invalid payload"};
  Signal signal;
  signal.target = *target;
  // Writes compact text, so { "a": 1 } becomes {"a":1}, whereas the fast path keeps the client's
  // spacing. The replace handler substitutes invalid UTF-8, where the default one would throw.
  signal.owned = payload->dump(-1, ' ', false, Json::error_handler_t::replace);
  return signal;
}

Action classify_connect_to_peer(const Json& msg) {
  auto target = target_of(msg);
  if (!target) return kInvalidTarget;
  // operator[] on a const document requires the key to exist; target_of() has just shown that it
  // does and that it holds a string.
  return ConnectToPeer{*target, msg["targetPeerId"].get<std::string>()};
}

Action classify_contact_request(const Json& msg) {
  auto target = target_of(msg);
  if (!target) return kInvalidTarget;
  const std::string* name = bounded_string(msg, "displayName", kMaxDisplayNameChars);
  if (!name) return Error{"invalid displayName"};
  return ContactRequest{*target, *name};
}

// Unlike in register, geo is required here, so leaving it out is an error.
Action classify_geo_update(const Json& msg) {
  auto g = msg.find("geo");
  std::optional<GeoPoint> geo;
  if (g != msg.end()) geo = parse_geo(*g);
  if (!geo) return Error{"invalid geo"};
  return GeoUpdate{*geo};
}

Action classify_mailbox_deposit(const Json& msg) {
  auto target = target_of(msg);
  if (!target) return kInvalidTarget;
  const std::string* id = bounded_string(msg, "messageId", kMaxMailboxMessageIdChars);
  if (!id) return Error{"invalid messageId"};
  auto envelope = msg.find("envelope");
  // The envelope has to be an object, but its contents aren't examined.
  if (envelope == msg.end() || !envelope->is_object()) return Error{"invalid envelope"};
  return MailboxDeposit{*target, *id,
                        envelope->dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// The list is taken whole or not at all: one malformed id refuses the message, and so does an
// empty list.
Action classify_mailbox_ack(const Json& msg) {
  auto ids = msg.find("ids");
  if (ids == msg.end() || !ids->is_array() || ids->empty() || ids->size() > kMaxMailboxAckIds) {
    return Error{"invalid ids"};
  }
  // Ids are "<milliseconds>-<sequence>", as the server hands them out.
  auto well_formed = [](const std::string& id) {
    // The index of the first dash is also the number of digits before it. For "123-0" dash is 3
    // and 5 - 3 - 1 leaves one digit after it. "-5" and "5-" fail for an empty side, and "1-2-3"
    // fails in the loop, where a second dash isn't a digit.
    auto dash = id.find('-');
    if (id.size() > kMaxMailboxIdChars || dash == 0 || dash == std::string::npos ||
        dash + 1 == id.size() || dash > 20 || id.size() - dash - 1 > 20) {
      return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i != dash && (id[i] < '0' || id[i] > '9')) return false;
    }
    return true;
  };
  MailboxAck ack;
  for (const auto& id : *ids) {
    if (!id.is_string() || !well_formed(id.get_ref<const std::string&>())) {
      return Error{"invalid ids"};
    }
    ack.ids.push_back(id.get<std::string>());
  }
  return ack;
}

}  // namespace

Action classify(std::string_view text, Phase phase, std::size_t max_chars, bool fast_signals) {
  // Size and depth are checked before a document is built, which bounds the work a single message
  // can cause. The size is counted in UTF-16 units, not bytes.
  if (utf16_length(text) > max_chars) return TooBig{};
  if (!json_depth_within(text, kMaxJsonDepth)) return Error{"message nested too deeply"};
  // Limited to registered clients, so that a signal sent earlier still reaches the "not
  // registered" answer below.
  if (phase == Phase::registered && fast_signals) {
    if (auto signal = fast_signal(text)) return std::move(*signal);
  }
  // The false argument turns exceptions off; invalid JSON then yields a discarded value.
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded()) return Error{"invalid JSON"};
  auto type_it = msg.is_object() ? msg.find("type") : msg.end();
  if (!msg.is_object() || type_it == msg.end() || !type_it->is_string()) {
    return Error{"message must be an object with a string type"};
  }
  const auto& type = type_it->get_ref<const std::string&>();
  // A pong is accepted in any phase, and the next two types do their own phase checks, so these
  // three come before the registration test.
  if (type == "pong") return Pong{};
  if (type == "register") return classify_register(msg, phase);
  if (type == "challenge-response") return classify_challenge_response(msg, phase);
  // Types below this line need a registered client. An unknown type sent before registration
  // therefore gets "not registered", not "unknown message type".
  if (phase != Phase::registered) return Error{"not registered"};
  if (type == "signal") return classify_signal(msg);
  if (type == "connect-to-peer") return classify_connect_to_peer(msg);
  if (type == "contact-request") return classify_contact_request(msg);
  if (type == "geo-update") return classify_geo_update(msg);
  if (type == "mailbox-deposit") return classify_mailbox_deposit(msg);
  if (type == "mailbox-collect") return MailboxCollect{};
  if (type == "mailbox-ack") return classify_mailbox_ack(msg);
  return Error{"unknown message type"};
}

}  // namespace lumafern::signaling::inbound
