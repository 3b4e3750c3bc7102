/*
 * Runs one WebSocket client from its first frames to the closed socket. Bytes pass from
 * on_readable through the frame reader to on_message, which handles control frames and gives text
 * to handle_text; a client registers there by signing a random challenge. Output is put in
 * pending_ by queue, and flush and on_written move it to the socket one batch at a time. Socket
 * work is posted to the worker's io_context, while wmu_ guards the queue state. close_gracefully
 * sends a close frame and waits for an answer, hard_close ends the connection at once, and tick
 * enforces the deadlines.
 */
#include "connection.h"

#include <algorithm>

#include <sodium.h>

#include "turn.h"

namespace lumafern::signaling {

// `initial` holds bytes that were received before this object took over reading. The clock,
// deadline and tokens must be set before they are processed, because that can already use up
// tokens or begin a close.
void Connection::start(std::string initial) {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // on_readable relies on this: without it, read_some would block the worker's thread once the
  // socket is drained.
  socket_.non_blocking(true, ec);
  now_ = Clock::now();
  deadline_ = now_ + srv_.cfg.registration_timeout;
  tokens_ = srv_.cfg.rate_burst;
  refilled_at_ = now_;
  srv_.log.debug("ws-open", {{"conn", id_}, {"remote", remote_}});
  if (!initial.empty()) on_bytes(initial.data(), initial.size());
  // Reading goes on even if a close has begun, since the client's close frame still has to be
  // received.
  if (!closed_) start_read();
}

void Connection::start_read() {
  // Waits for readiness without tying up a buffer for an idle connection. The captured self keeps
  // the object alive until the handler has run.
  socket_.async_wait(tcp::socket::wait_read,
                     [self = self()](error_code ec) { self->on_readable(ec); });
}

void Connection::on_readable(error_code ec) {
  if (closed_) return;
  if (ec) {
    hard_close("read error");
    return;
  }
  auto& buf = w_.read_buffer;
  // A few reads per wake-up at most, so that one busy client cannot starve the others.
  for (int round = 0; round < 4; ++round) {
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      hard_close(ec == asio::error::eof ? "disconnected" : "read error");
      return;
    }
    on_bytes(buf.data(), n);
    if (closed_) return;
    // A short read suggests the socket is drained, so the extra call that would return would_block
    // is saved. Anything arriving later completes the next wait.
    if (n < buf.size()) break;
  }
  start_read();
}

void Connection::on_bytes(char* data, std::size_t n) {
  now_ = Clock::now();
  uint16_t err = reader_.feed(data, n, [this](const ws::Message& m) { return on_message(m); });
  // Zero means no protocol error. closed_ is tested too because a message handled inside feed may
  // have closed the connection.
  if (!err || closed_) return;
  // The close frame has already been queued by now, so a second graceful close would do nothing;
  // the socket is dropped instead.
  if (closing_) {
    hard_close("protocol error while closing");
    return;
  }
  if (err == ws::kCloseMessageTooBig) {
    srv_.log.warn("message-too-big", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
    refuse(Refusal::message_too_big);
    close_gracefully(err, "message too big");
  } else {
    srv_.log.warn("protocol-error", {{"conn", id_}, {"code", err}});
    refuse(Refusal::protocol_error);
    close_gracefully(err, "protocol error");
  }
}

// The return value tells the reader whether to go on. It becomes false once a close begins, so
// that later messages from the same read are not acted on.
bool Connection::on_message(const ws::Message& m) {
  if (closed_) return false;
  if (closing_) {
    // Only the client's answer to our close frame matters now.
    if (m.opcode == ws::Opcode::close) {
      hard_close("closed");
      return false;
    }
    return true;
  }
  switch (m.opcode) {
    case ws::Opcode::text:
      if (take_token()) handle_text(m.payload);
      break;
    case ws::Opcode::binary:
      refuse(Refusal::protocol_error);
      close_gracefully(ws::kCloseUnsupportedData, "binary frames are not supported");
      break;
    case ws::Opcode::ping:
      if (take_token()) {
        queue(std::make_shared<const std::string>(ws::encode_frame(ws::Opcode::pong, m.payload)));
      }
      break;
    case ws::Opcode::close: {
      // Must be set before close_gracefully: flush reads it to decide between closing the socket
      // and waiting for an answer.
      peer_sent_close_ = true;
      uint16_t code = ws::kCloseNormal;
      if (m.payload.size() >= 2) {
        // The code is two bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000. The casts
        // keep bytes above 127 from being sign-extended.
        code = static_cast<uint16_t>(static_cast<uint8_t>(m.payload[0]) << 8 |
                                     static_cast<uint8_t>(m.payload[1]));
      }
      // Codes outside these ranges, such as 1005 and 1006, may not appear in a close frame. An
      // empty payload keeps the normal code and passes; a payload of one byte cannot hold a code
      // and is answered with a protocol error.
      bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                   (code >= 3000 && code <= 4999);
      close_gracefully(m.payload.size() == 1 || !valid ? ws::kCloseProtocolError : code, "");
      break;
    }
    default:
      break;
  }
  return !closing_ && !closed_;
}

// A token bucket, refilled from the time since the last call. At 100 per second, 50 ms add 5
// tokens, and the total is capped at the burst. now_ is set once per read, so messages that arrive
// together share one refill.
bool Connection::take_token() {
  const double rate = srv_.cfg.rate_limit;
  if (rate <= 0) return true;
  const double burst = srv_.cfg.rate_burst;
  std::chrono::duration<double> elapsed = now_ - refilled_at_;
  refilled_at_ = now_;
  tokens_ = std::min(burst, tokens_ + elapsed.count() * rate);
  if (tokens_ >= 1) {
    tokens_ -= 1;
    rate_notified_ = false;
    dropped_in_row_ = 0;
    return true;
  }
  // An accepted message resets this count, so only an unbroken run of drops closes the connection:
  // with a burst of 1000, the 1001st.
  if (++dropped_in_row_ > static_cast<std::size_t>(burst)) {
    srv_.log.warn("rate-limit-close", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
    refuse(Refusal::rate_limit_close);
    close_gracefully(ws::kClosePolicyViolation, "rate limit exceeded", "rate limit exceeded");
    return false;
  }
  refuse(Refusal::rate_limited);
  // One error per run of drops; answering each dropped message would add output for a client that
  // is already sending too much.
  if (!rate_notified_) {
    rate_notified_ = true;
    srv_.log.warn("rate-limited", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
    send_error("rate limit exceeded");
  }
  return false;
}

// Size and phase are judged by classify before anything is acted on. A connection that has not
// registered gets the smaller limit. The branches below are exclusive, and a message that is too
// big is not counted as a received frame.
void Connection::handle_text(std::string_view text) {
  const std::size_t limit = state_ == State::registered ? srv_.cfg.max_message_chars
                                                        : srv_.cfg.max_unregistered_message_chars;
  inbound::Action action = inbound::classify(text, state_, limit);
  auto& received = srv_.metrics.frames_received;
  if (std::holds_alternative<inbound::TooBig>(action)) {
    srv_.log.warn("message-too-big", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
    refuse(Refusal::message_too_big);
    close_gracefully(ws::kCloseMessageTooBig, "message too big");
  } else if (auto* error = std::get_if<inbound::Error>(&action)) {
    received.inc(FrameType::invalid);
    // The metric is chosen by comparing the error text, so this string has to stay equal to the
    // one classify produces.
    refuse(error->message == "not registered" ? Refusal::not_registered : Refusal::invalid_message);
    send_error(error->message);
  } else if (auto* reject = std::get_if<inbound::Reject>(&action)) {
    received.inc(FrameType::register_);
    refuse(Refusal::register_invalid);
    reject_registration(reject->reason);
  } else if (std::holds_alternative<inbound::Pong>(action)) {
    received.inc(FrameType::pong);
    awaiting_pong_ = false;
  } else if (auto* r = std::get_if<inbound::Register>(&action)) {
    received.inc(FrameType::register_);
    handle_register(std::move(*r));
  } else if (auto* response = std::get_if<inbound::ChallengeResponse>(&action)) {
    received.inc(FrameType::challenge_response);
    handle_challenge_response(*response);
  } else if (auto* signal = std::get_if<inbound::Signal>(&action)) {
    received.inc(FrameType::signal);
    // The sender is always the verified identity of this connection.
    relay(signal->target, FrameType::signal,
          {R"({"type":"signal","fromPeerId":")", peer_hex_, R"(","payload":)", signal->payload(),
           "}"});
  } else if (auto* connect = std::get_if<inbound::ConnectToPeer>(&action)) {
    received.inc(FrameType::connect_to_peer);
    handle_connect_to_peer(*connect);
  } else if (auto* request = std::get_if<inbound::ContactRequest>(&action)) {
    received.inc(FrameType::contact_request);
    relay(request->target, FrameType::contact_request,
          {frames::contact_request(peer_hex_, request->display_name)});
  } else if (auto* geo = std::get_if<inbound::GeoUpdate>(&action)) {
    received.inc(FrameType::geo_update);
    handle_geo_update(geo->geo);
  } else if (auto* deposit = std::get_if<inbound::MailboxDeposit>(&action)) {
    received.inc(FrameType::mailbox);
    handle_mailbox_deposit(std::move(*deposit));
  } else if (std::holds_alternative<inbound::MailboxCollect>(action)) {
    received.inc(FrameType::mailbox);
    handle_mailbox_collect();
  } else if (auto* ack = std::get_if<inbound::MailboxAck>(&action)) {
    received.inc(FrameType::mailbox);
    srv_.mailbox->ack(key_, std::move(ack->ids));
  }
}

void Connection::reject_registration(std::string_view why) {
  srv_.log.warn("register-rejected", {{"conn", id_}, {"remote", remote_}, {"reason", why}});
  close_gracefully(ws::kClosePolicyViolation, why, why);
}

// The key, names and position are only claims at this point. peer_hex_ stays empty until the
// signature is verified. The client receives the nonce as hex, but the signature is checked over
// the raw bytes.
void Connection::handle_register(inbound::Register r) {
  key_ = r.key;
  display_name_ = std::move(r.display_name);
  device_id_ = std::move(r.device_id);
  geo_ = r.geo;
  randombytes_buf(nonce_.data(), nonce_.size());
  state_ = State::awaiting_response;
  send_text(frames::challenge(to_hex(nonce_.data(), nonce_.size())), FrameType::challenge);
}

void Connection::handle_challenge_response(const inbound::ChallengeResponse& r) {
  // A missing signature fails before the call. crypto_sign_verify_detached returns 0 for a valid
  // signature, hence the comparison.
  bool ok = r.signature && crypto_sign_verify_detached(r.signature->data(), nonce_.data(),
                                                       nonce_.size(), key_.data()) == 0;
  // A nonce answers one attempt only.
  sodium_memzero(nonce_.data(), nonce_.size());
  if (!ok) {
    srv_.log.warn(
        "challenge-failed",
        {{"conn", id_}, {"remote", remote_}, {"peer", short_id(to_hex(key_.data(), key_.size()))}});
    refuse(Refusal::challenge_failed);
    close_gracefully(ws::kClosePolicyViolation, "challenge verification failed",
                     "challenge verification failed");
    return;
  }
  complete_registration();
}

// The order matters: peer_hex_ must be filled before rebuild_own_entry takes its last six
// characters, and the identity must be complete before registry.add makes this connection
// reachable by others.
void Connection::complete_registration() {
  state_ = State::registered;
  peer_hex_ = to_hex(key_.data(), key_.size());
  rebuild_own_entry();
  // The reader counts bytes while the configured limit counts characters, so the factor leaves
  // room for longer encodings. handle_text still applies the limit in characters.
  reader_.set_max_message_bytes(kBytesPerChar * srv_.cfg.max_message_chars);
  auto result = srv_.registry.add(self());
  in_registry_ = true;
  srv_.metrics.registrations.inc();
  // The older connections are told after the registry holds this one.
  for (auto& old : result.replaced) old->replaced();
  next_ping_ = now_ + srv_.cfg.ping_interval;
  awaiting_pong_ = false;
  srv_.log.info("registered", {{"conn", id_},
                               {"peer", short_id(peer_hex_)},
                               {"remote", remote_},
                               {"replaced", result.replaced.size()}});
  if (srv_.cfg.turn_urls.empty()) {
    deliver(srv_.ice_frame, FrameType::ice_servers);
  } else {
    // TURN credentials name the client and expire: made for each registration.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    send_text(frames::ice_servers(ice_servers_for(srv_.cfg, peer_hex_, now)),
              FrameType::ice_servers);
  }
  send_map(*srv_.servers_json());
  // Only a registration that the registry reports as a new peer is announced; unregister uses the
  // registry's answer in the same way for peer_offline.
  if (result.new_peer) {
    srv_.peer_set_changed();
    if (srv_.redis) srv_.redis->peer_online(peer_hex_);
  }
}

void Connection::handle_geo_update(const GeoPoint& geo) {
  geo_ = geo;
  rebuild_own_entry();
  send_map(*srv_.servers_json());
}

void Connection::rebuild_own_entry() {
  // Serialized once and kept, so sending a map only copies text. The fingerprint is the last six
  // hex digits of the key. The replace handler puts a substitute character in place of invalid
  // UTF-8, where dump would otherwise throw.
  own_entry_ = Json{{"peerId", peer_hex_},
                    {"displayName", display_name_},
                    {"fingerprint", peer_hex_.substr(peer_hex_.size() - 6)},
                    {"serverUrl", srv_.public_url},
                    {"geo", geo_json(geo_)}}
                   .dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Connection::send_map(const std::string& servers) {
  // The map lists the servers and the recipient's own entry: that entry is the only peer a
  // client draws, and a list of every peer would outgrow the frame limit and disclose every
  // user's position to everyone.
  std::string text;
  // The fixed text takes 44 + 10 + 3 = 57 characters, so 64 spare ones avoid a second allocation.
  text.reserve(servers.size() + own_entry_.size() + 64);
  text += R"({"type":"network-map","topology":{"servers":)";
  text += servers;
  text += R"(,"peers":[)";
  text += own_entry_;
  text += "]}}";
  send_text(text, FrameType::network_map);
}

void Connection::replaced() {
  // Posted because the caller is another connection, which may run on a different worker, while
  // the fields changed here belong to this one's.
  asio::post(w_.ioc, [self = self()] {
    self->in_registry_ = false;  // the registry already holds the newer connection instead
    self->srv_.log.info("replaced", {{"conn", self->id_}, {"peer", short_id(self->peer_hex_)}});
    self->close_gracefully(ws::kClosePolicyViolation, "replaced",
                           "replaced by a newer connection of this device");
  });
}

void Connection::deliver(const Frame& frame, FrameType type) {
  if (queue(frame)) srv_.metrics.frames_sent.inc(type);
}

// Returns false when the frame was not accepted. The lock covers only the bookkeeping; socket work
// is posted after it is released.
bool Connection::queue(const Frame& frame) {
  bool post_flush = false;
  bool post_overflow = false;
  {
    std::lock_guard lock(wmu_);
    if (!accepting_) return false;
    // queued_bytes_ also includes the batch being written. With a limit of 1,048,576 and 1,000,000
    // queued, a frame of 48,576 bytes still fits and one more byte overflows.
    if (queued_bytes_ + frame->size() > srv_.cfg.max_queue_bytes) {
      // The client does not read fast enough: stop queueing and close it.
      overflow_ = true;
      accepting_ = false;
      // writing_ is left alone because a write in progress may still be reading from its frames.
      pending_.clear();
      post_overflow = true;
    } else {
      pending_.push_back(frame);
      queued_bytes_ += frame->size();
      // write_active_ stays true from here until flush finds pending_ empty under the same lock.
      // So at most one flush chain runs, and a frame queued meanwhile is not stranded.
      if (!write_active_) {
        write_active_ = true;
        post_flush = true;
      }
    }
  }
  if (post_overflow) {
    asio::post(w_.ioc, [self = self()] {
      self->srv_.log.warn("slow-consumer",
                          {{"conn", self->id_}, {"peer", short_id(self->peer_hex_)}});
      self->refuse(Refusal::slow_consumer);
      self->hard_close("slow consumer");
    });
    return false;
  }
  if (post_flush) {
    // Deferred, so that everything queued during the current batch goes out in one write.
    asio::post(w_.ioc, [self = self()] { self->flush(); });
  }
  return true;
}

// Expects writing_ to be empty on entry, which on_written ensures by clearing it first. Swapping
// takes the whole backlog in one step and keeps the lock short.
void Connection::flush() {
  if (closed_) return;
  bool close_now = false;
  {
    std::lock_guard lock(wmu_);
    if (pending_.empty()) {
      write_active_ = false;
      close_now = close_after_flush_;
    } else {
      writing_.swap(pending_);
    }
  }
  if (writing_.empty()) {
    if (close_now) {
      if (peer_sent_close_) {
        hard_close("closed by client");
      } else {
        // Our close frame is out; wait for the client's answer or its end of the stream.
        error_code ec;
        // Only the sending side is shut down, so the client's close frame can still be read. If
        // none comes, tick closes the socket at the deadline.
        socket_.shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    return;
  }
  auto on_done = [self = self()](error_code ec, std::size_t) { self->on_written(ec); };
  if (writing_.size() == 1) {
    asio::async_write(socket_, asio::buffer(*writing_.front()), std::move(on_done));
    return;
  }
  write_buffers_.clear();
  // These buffers only point into the frames; writing_ holds the references that keep the bytes
  // alive until on_written.
  for (const auto& f : writing_) write_buffers_.emplace_back(f->data(), f->size());
  asio::async_write(socket_, write_buffers_, std::move(on_done));
}

void Connection::on_written(error_code ec) {
  if (closed_) return;
  if (ec) {
    hard_close("write error");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& f : writing_) bytes += f->size();
  {
    std::lock_guard lock(wmu_);
    // Bytes are released only once written. The minimum keeps the unsigned counter from wrapping
    // below zero.
    queued_bytes_ -= std::min(bytes, queued_bytes_);
  }
  writing_.clear();
  // After a large burst the memory is given back instead of staying with an idle connection.
  if (writing_.capacity() > 256) {
    std::vector<Frame>().swap(writing_);
    std::vector<asio::const_buffer>().swap(write_buffers_);
  }
  flush();
}

// The checks follow the life of the connection, and deadline_ serves two of them: registration at
// first, the close answer later. With the default times, a ping at 30 s must be answered by 40 s
// and the next one is due at 60 s; no further ping is sent while one is unanswered.
void Connection::tick(Clock::time_point now) {
  if (closed_) return;
  now_ = now;
  if (closing_) {
    if (now >= deadline_) hard_close("close timeout");
    return;
  }
  if (state_ != State::registered) {
    if (now >= deadline_) {
      srv_.log.warn("registration-timeout", {{"conn", id_}, {"remote", remote_}});
      refuse(Refusal::registration_timeout);
      close_gracefully(ws::kClosePolicyViolation, "registration timeout", "registration timeout");
    }
    return;
  }
  if (awaiting_pong_) {
    if (now >= pong_deadline_) {
      srv_.log.warn("pong-timeout", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
      refuse(Refusal::pong_timeout);
      close_gracefully(ws::kClosePolicyViolation, "pong timeout");
    }
    return;
  }
  if (now >= next_ping_) {
    deliver(srv_.ping_frame, FrameType::ping);
    awaiting_pong_ = true;
    pong_deadline_ = now + srv_.cfg.pong_timeout;
    next_ping_ = now + srv_.cfg.ping_interval;
  }
}

// Later calls do nothing, so the first reason is the one the client sees. Leaving the registry
// comes early so that new relays stop finding this connection. `error`, when given, goes out as a
// text frame ahead of the close frame.
void Connection::close_gracefully(uint16_t code, std::string_view reason, std::string_view error) {
  if (closed_ || closing_) return;
  closing_ = true;
  unregister();
  deadline_ = Clock::now() + std::min<Clock::duration>(srv_.cfg.handshake_timeout, kCloseLinger);
  std::string bytes;
  if (!error.empty()) ws::append_frame(bytes, ws::Opcode::text, frames::error(error));
  bytes += ws::encode_close(code, reason);
  bool post_flush = false;
  {
    std::lock_guard lock(wmu_);
    // queue refuses frames from here on, so the close frame is pushed directly and stays the last
    // one. Frames already pending still go out before it.
    accepting_ = false;
    close_after_flush_ = true;
    queued_bytes_ += bytes.size();
    pending_.push_back(std::make_shared<const std::string>(std::move(bytes)));
    if (!write_active_) {
      write_active_ = true;
      post_flush = true;
    }
  }
  if (post_flush) asio::post(w_.ioc, [self = self()] { self->flush(); });
  srv_.log.debug("closing", {{"conn", id_}, {"code", code}, {"reason", reason}});
}

// Closing the socket cancels outstanding operations; their handlers find closed_ set and return.
// writing_ is not cleared because a cancelled write may still refer to it. Removal from the worker
// comes last, after the final use of this object's members.
void Connection::hard_close(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  unregister();
  {
    std::lock_guard lock(wmu_);
    accepting_ = false;
    pending_.clear();
    queued_bytes_ = 0;
  }
  error_code ec;
  socket_.close(ec);
  slot_.release();
  if (state_ == State::registered) {
    srv_.log.info("closed", {{"conn", id_}, {"peer", short_id(peer_hex_)}, {"reason", reason}});
  } else {
    srv_.log.debug("closed", {{"conn", id_}, {"reason", reason}});
  }
  w_.remove(this);
}

// Reached from both kinds of close, so in_registry_ makes the second call harmless. The peer is
// announced as gone only if the registry says so, which keeps a replaced connection from taking
// its successor offline.
void Connection::unregister() {
  if (!in_registry_) return;
  in_registry_ = false;
  if (srv_.registry.remove(this)) {
    srv_.peer_set_changed();
    if (srv_.redis) srv_.redis->peer_offline(peer_hex_);
  }
}

}  // namespace lumafern::signaling
