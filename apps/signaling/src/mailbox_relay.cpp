// The mailbox frames of a registered client: deposits for another identity (pushed at once to
// its connections, here or on another instance), collection of its own envelopes and their
// acknowledgement (handled in connection.cpp).

#include <algorithm>
#include <chrono>

#include "connection.h"
#include "mailbox_redis.h"
#include "routing.h"

namespace lumafern::signaling {

namespace {

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<Mailbox> Server::Impl::make_mailbox() {
  if (redis) return std::make_unique<RedisMailbox>(cfg.mailbox, *redis);
  return std::make_unique<MemoryMailbox>(cfg.mailbox);
}

void Connection::handle_mailbox_deposit(inbound::MailboxDeposit d) {
  const PeerKey target = d.target;
  std::string target_hex = to_hex(target.data(), target.size());
  std::string message_id = d.message_id;
  srv_.mailbox->deposit(
      target, key_, std::move(d.message_id), std::move(d.envelope), unix_ms(),
      [self = self(), target, target_hex = std::move(target_hex),
       message_id = std::move(message_id)](DepositResult r) {
        auto& srv = self->srv_;
        if (r.status != DepositStatus::stored) {
          auto reason = deposit_reason(r.status);
          srv.log.warn("mailbox-refused", {{"conn", self->id_}, {"reason", reason}});
          self->send_text(Json{{"type", "mailbox-refused"},
                               {"targetPeerId", target_hex},
                               {"messageId", message_id},
                               {"reason", reason}}
                              .dump(-1, ' ', false, Json::error_handler_t::replace),
                          FrameType::mailbox);
          return;
        }
        self->send_text(Json{{"type", "mailbox-deposited"},
                             {"targetPeerId", target_hex},
                             {"messageId", message_id},
                             {"id", r.stored.id}}
                            .dump(-1, ' ', false, Json::error_handler_t::replace),
                        FrameType::mailbox);
        self->push_envelope(target, r.stored);
      });
}

void Connection::push_envelope(const PeerKey& target, const StoredEnvelope& e) {
  // A recipient online now gets the envelope at once; it still acknowledges it like a
  // collected one, so that nothing is lost when this frame is.
  std::string text = mailbox_envelope_frame(e);
  if (utf16_length(text) > srv_.cfg.max_message_chars) return;  // collected later instead
  Frame frame = text_frame(text);
  std::size_t n = srv_.registry.for_each(target, [&](Connection& c) {
    if (&c == this) return false;
    c.deliver(frame, FrameType::mailbox);
    return true;
  });
  if (!srv_.redis) return;
  std::string target_hex = to_hex(target.data(), target.size());
  srv_.redis->lookup(target_hex, [self = self(), n, target_hex,
                                  text = std::move(text)](std::vector<routing::Holder> holders) {
    auto& srv = self->srv_;
    auto r = routing::route(n, holders, srv.redis->instance(), RedisLink::now_ms());
    for (auto& instance : r.instances) {
      srv.redis->publish(std::move(instance), routing::encode_relay(target_hex, text));
    }
  });
}

void Connection::handle_mailbox_collect() {
  // The collecting client is also a sender: it learns which of its envelopes expired unread.
  srv_.mailbox->take_expired(key_, unix_ms(), [self = self()](std::vector<ExpiredEnvelope> gone) {
    constexpr std::size_t kPerFrame = 200;
    for (std::size_t start = 0; start < gone.size(); start += kPerFrame) {
      Json items = Json::array();
      for (std::size_t i = start; i < std::min(gone.size(), start + kPerFrame); ++i) {
        items.push_back({{"targetPeerId", gone[i].to_hex}, {"messageId", gone[i].message_id}});
      }
      self->send_text(Json{{"type", "mailbox-expired"}, {"items", std::move(items)}}.dump(
                          -1, ' ', false, Json::error_handler_t::replace),
                      FrameType::mailbox);
    }
  });
  srv_.mailbox->collect(key_, unix_ms(), [self = self()](std::vector<StoredEnvelope> envelopes) {
    auto& srv = self->srv_;
    // At most half the outgoing queue per collection, so that a full mailbox cannot make
    // this connection a slow consumer; `more` asks the client to acknowledge and collect again.
    const std::size_t budget = srv.cfg.max_queue_bytes / 2;
    std::size_t sent_bytes = 0;
    std::size_t sent = 0;
    bool more = false;
    for (const auto& e : envelopes) {
      std::string text = mailbox_envelope_frame(e);
      if (sent > 0 && sent_bytes + text.size() > budget) {
        more = true;
        break;
      }
      if (utf16_length(text) > srv.cfg.max_message_chars) continue;
      sent_bytes += text.size();
      ++sent;
      self->send_text(text, FrameType::mailbox);
    }
    self->send_text(fmt::format(R"({{"type":"mailbox-collected","count":{},"more":{}}})", sent,
                                more ? "true" : "false"),
                    FrameType::mailbox);
  });
}

}  // namespace lumafern::signaling
