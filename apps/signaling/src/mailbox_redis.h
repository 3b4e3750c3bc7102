#pragma once

// The mailbox in the Redis server that several instances share, so that any instance takes a
// deposit and any instance hands it out:
//
//   lumafern:mailbox:<PeerId>       a stream per recipient, one entry per envelope (fields
//                                   `from`, `mid`, `env`); its ids give the deposit time
//   lumafern:mailbox-size:<PeerId>  hash: `bytes` held, `c:<sender>` and `b:<sender>` per sender
//   lumafern:mailbox-recipients     sorted set: recipients by the time of their last deposit
//   lumafern:mailbox-stats          hash: `envelopes` and `bytes` in every mailbox
//   lumafern:mailbox-expired:<PeerId>  list: "<recipient> <message id>" of the sender's
//                                   envelopes that expired undelivered, until it collects
//
// Every step is one Lua script, so the checks of a deposit and its accounting are atomic across
// instances. Entries older than the retention are cut with XTRIM MINID whenever a mailbox is
// used, and a sweep once a minute drops the mailboxes that nobody has deposited to within the
// retention. Redis must run with `maxmemory-policy noeviction`: an evicted stream or size hash
// would lose envelopes or their accounting.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "mailbox.h"
#include "redis_link.h"

namespace lumafern::signaling {

class RedisMailbox final : public Mailbox {
 public:
  RedisMailbox(MailboxLimits limits, RedisLink& link);
  ~RedisMailbox() override;

  // Done callbacks run on the link's io_context.
  void collect(const PeerKey& to, int64_t now_ms, CollectDone done) override;
  void ack(const PeerKey& to, std::vector<std::string> ids) override;
  // Expired entries are noted whenever a mailbox is trimmed (on deposit, collection and the
  // sweep), so a sender learns of one once its recipient's mailbox was next used or swept.
  void take_expired(const PeerKey& from, int64_t now_ms, ExpiredDone done) override;
  // As last read from Redis (after every script and at each sweep).
  MailboxStats stats() const override;
  void stop() override;

 private:
  void store(const PeerKey& to, const PeerKey& from, std::string message_id, std::string envelope,
             int64_t now_ms, DepositDone done) override;
  void sweep();
  void take_stats(const redisReply* envelopes, const redisReply* bytes);

  RedisLink& link_;
  boost::asio::steady_timer sweep_timer_;
  bool stopped_ = false;  // on the link's io_context
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  mutable std::mutex mu_;
  MailboxStats stats_;
};

}  // namespace lumafern::signaling
