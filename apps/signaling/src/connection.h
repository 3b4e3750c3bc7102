#pragma once

// A WebSocket client connection after the opening handshake: registration, the messages of a
// registered client, heartbeats, rate limits and the outgoing queue.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inbound.h"
#include "protocol.h"
#include "server_impl.h"
#include "session.h"
#include "ws_frame.h"

namespace lumafern::signaling {

class Connection final : public Session {
 public:
  Connection(Server::Impl& srv, Worker& w, tcp::socket socket, SocketSlot slot, uint64_t id,
             std::string remote)
      : srv_(srv),
        w_(w),
        socket_(std::move(socket)),
        slot_(std::move(slot)),
        id_(id),
        remote_(std::move(remote)),
        reader_(ws::Role::server, kBytesPerChar * srv.cfg.max_unregistered_message_chars) {}

  void start(std::string initial);
  void tick(Clock::time_point now) override;
  void shutdown() override { hard_close("server stopping"); }
  void on_map_changed(const std::shared_ptr<const std::string>& servers) override {
    if (state_ == State::registered && !closing_ && !closed_) send_map(*servers);
  }

  // Any thread: queues a frame of the protocol for this client (counted by its type).
  void deliver(const Frame& frame, FrameType type);
  // Any thread: another connection of the same identity and device took this one's place.
  void replaced();

  const PeerKey& peer_key() const { return key_; }
  const std::string& device_id() const { return device_id_; }

 private:
  using State = inbound::Phase;

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  void start_read();
  void on_readable(error_code ec);
  void on_bytes(char* data, std::size_t n);
  bool on_message(const ws::Message& m);
  bool take_token();
  void handle_text(std::string_view text);
  void reject_registration(std::string_view why);
  void handle_register(inbound::Register r);
  void handle_challenge_response(const inbound::ChallengeResponse& r);
  void complete_registration();
  void handle_connect_to_peer(const inbound::ConnectToPeer& c);
  void handle_geo_update(const GeoPoint& geo);
  void relay(const PeerKey& target, FrameType type, std::initializer_list<std::string_view> parts);
  // Queues a frame; false when the connection no longer takes any.
  bool queue(const Frame& frame);
  void send_text(std::string_view text, FrameType type) { deliver(text_frame(text), type); }
  void send_error(std::string_view message) { send_text(frames::error(message), FrameType::error); }
  void refuse(Refusal why) { srv_.metrics.refusals.inc(why); }
  // The mailbox (mailbox_relay.cpp).
  void handle_mailbox_deposit(inbound::MailboxDeposit d);
  void handle_mailbox_collect();
  void push_envelope(const PeerKey& target, const StoredEnvelope& e);
  void send_map(const std::string& servers);
  void rebuild_own_entry();
  void flush();
  void on_written(error_code ec);
  // Sends an optional error frame and a close frame, then ends the connection.
  void close_gracefully(uint16_t code, std::string_view reason, std::string_view error = {});
  void hard_close(std::string_view reason);
  void unregister();

  Server::Impl& srv_;
  Worker& w_;
  tcp::socket socket_;
  SocketSlot slot_;
  uint64_t id_;
  std::string remote_;
  ws::FrameReader reader_;

  State state_ = State::awaiting_register;
  bool closing_ = false;
  bool closed_ = false;
  bool peer_sent_close_ = false;
  bool in_registry_ = false;
  Clock::time_point now_{};
  Clock::time_point deadline_{};  // registration deadline, then the close deadline
  Clock::time_point next_ping_{};
  Clock::time_point pong_deadline_{};
  bool awaiting_pong_ = false;

  // Identity (immutable once registered: read by other threads through the registry).
  PeerKey key_{};
  std::string peer_hex_;
  std::string display_name_;
  std::string device_id_;
  std::optional<GeoPoint> geo_;
  std::string own_entry_;
  std::array<uint8_t, 32> nonce_{};

  double tokens_ = 0;
  Clock::time_point refilled_at_{};
  bool rate_notified_ = false;
  std::size_t dropped_in_row_ = 0;

  // Outgoing frames; the mutex guards everything up to `writing_`.
  std::mutex wmu_;
  std::vector<Frame> pending_;
  std::size_t queued_bytes_ = 0;
  bool accepting_ = true;
  bool write_active_ = false;
  bool overflow_ = false;
  bool close_after_flush_ = false;
  // Owned by the worker thread.
  std::vector<Frame> writing_;
  std::vector<asio::const_buffer> write_buffers_;
};

}  // namespace lumafern::signaling
