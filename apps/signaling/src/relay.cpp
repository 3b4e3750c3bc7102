// Relaying between clients: to the connections of this instance and, when several instances
// share Redis, to the instances that hold the target identity.

#include <sodium.h>

#include "connection.h"
#include "routing.h"

namespace lumafern::signaling {

// Answers from the local registry when it can and asks Redis only otherwise. The asking connection
// does not count, so a client that asks for its own identity needs another device online.
void Connection::handle_connect_to_peer(const inbound::ConnectToPeer& c) {
  bool online =
      srv_.registry.for_each(c.target, [this](Connection& other) { return &other != this; }) > 0;
  if (online || !srv_.redis) {
    send_text(frames::connect_result(c.target_text, online, online ? "" : "peer not online"),
              FrameType::connect_result);
    return;
  }
  // self keeps this connection alive until the answer comes, which may be after the client has
  // left.
  srv_.redis->lookup(
      to_hex(c.target.data(), c.target.size()),
      [self = self(), target_text = c.target_text](std::vector<routing::Holder> holders) {
        auto& srv = self->srv_;
        auto r = routing::route(0, holders, srv.redis->instance(), RedisLink::now_ms());
        self->send_text(
            frames::connect_result(target_text, r.online(), r.online() ? "" : "peer not online"),
            FrameType::connect_result);
      });
}

void Connection::relay(const PeerKey& target, FrameType type,
                       std::initializer_list<std::string_view> parts) {
  std::size_t chars = 0;
  for (auto p : parts) chars += utf16_length(p);
  // Checked before anything is built or delivered, so an oversized message reaches nobody.
  if (chars > srv_.cfg.max_message_chars) {
    refuse(Refusal::relay_too_large);
    send_error("message too large");
    return;
  }
  Frame frame = text_frame(parts);
  // Every connection of the target identity except this one (a client may address another
  // device of its own identity).
  std::size_t n = srv_.registry.for_each(target, [&](Connection& c) {
    if (&c == this) return false;
    c.deliver(frame, type);
    return true;
  });
  // Counted once per message, however many devices received it.
  if (n > 0) srv_.metrics.relays.inc(Route::local);
  if (!srv_.redis) {
    if (n == 0) {
      refuse(Refusal::peer_not_online);
      send_error("peer not online");
    }
    return;
  }
  // Other devices of the identity may be registered on other instances.
  std::string text;
  // The parts are views that may end with this call, so the lookup gets its own copy of the text.
  text.reserve(chars);
  for (auto p : parts) text.append(p);
  std::string target_hex = to_hex(target.data(), target.size());
  srv_.redis->lookup(target_hex, [self = self(), n, target_hex,
                                  text = std::move(text)](std::vector<routing::Holder> holders) {
    auto& srv = self->srv_;
    // The local count goes along, so a message delivered here is not judged by Redis alone. With n
    // = 1 and this instance as the only holder, route() sets local and lists no instance, so
    // nothing is published.
    auto r = routing::route(n, holders, srv.redis->instance(), RedisLink::now_ms());
    for (auto& instance : r.instances) {
      srv.redis->publish(std::move(instance), routing::encode_relay(target_hex, text));
      srv.metrics.relays.inc(Route::to_instance);
    }
    if (!r.online()) {
      self->refuse(Refusal::peer_not_online);
      self->send_error("peer not online");
    }
  });
}

void Server::Impl::start_redis() {
  std::string instance = cfg.instance_id;
  // Without a configured id, 8 random bytes give a 16-digit hex name. It is new at each start, so
  // entries left under an earlier name are not refreshed and lapse.
  if (instance.empty()) {
    std::array<uint8_t, 8> random{};
    randombytes_buf(random.data(), random.size());
    instance = to_hex(random.data(), random.size());
  }
  RedisLink::Handlers h;
  // The relay message carries no frame type; it is read from the opening bytes of the text, so
  // frames must be built with "type" first.
  h.on_relay = [this](const PeerKey& target, std::string_view text) {
    // From another instance: every connection of the identity here (the sender is elsewhere).
    if (utf16_length(text) > cfg.max_message_chars) return;
    Frame frame = text_frame(text);
    // Instances relay only the frames they build themselves.
    FrameType type = text.starts_with(R"({"type":"signal")")    ? FrameType::signal
                     : text.starts_with(R"({"type":"mailbox-)") ? FrameType::mailbox
                                                                : FrameType::contact_request;
    std::size_t n = registry.for_each(target, [&](Connection& c) {
      c.deliver(frame, type);
      return true;
    });
    if (n > 0) metrics.relays.inc(Route::from_instance);
  };
  h.on_servers = [this](std::string entries, std::size_t count) {
    bool changed = false;
    {
      std::lock_guard lock(map_mu);
      // Comparing the text is enough because RedisLink lists the servers in a stable order; an
      // unchanged list keeps the cache.
      if (entries != remote_servers_json) {
        remote_servers_json = std::move(entries);
        remote_server_count = count;
        servers_cache.reset();
        changed = true;
      }
    }
    // Called after map_mu is released, so the callee does not run under the lock.
    if (changed) peer_set_changed();
  };
  h.own_entry = [this] {
    return Json{{"url", public_url},
                {"peerCount", registry.peers()},
                {"geo", geo_json(cfg.geo)},
                {"version", LUMAFERN_SIGNALING_VERSION}}
        .dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  // An id that does not parse counts as not registered here, so sync_peer() would withdraw it.
  h.is_local = [this](const std::string& peer_hex) {
    auto key = parse_peer_id(peer_hex);
    return key && registry.for_each(*key, [](Connection&) { return true; }) > 0;
  };
  // Uses the first worker's io_context, so the workers must exist by now. The handlers capture
  // this and must not be called after the Impl is gone.
  redis = std::make_unique<RedisLink>(workers[0]->ioc, cfg, log, std::move(instance), std::move(h));
  log.info("redis",
           {{"host", cfg.redis_host}, {"port", cfg.redis_port}, {"instance", redis->instance()}});
  redis->start();
}

}  // namespace lumafern::signaling
