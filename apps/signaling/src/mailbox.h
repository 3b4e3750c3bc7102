#pragma once

// Sealed envelopes kept for identities that are offline. A registered client deposits an
// envelope for a PeerId; the holder of that PeerId collects its envelopes and acknowledges each
// by id, which deletes it. The server cannot read an envelope: it is the same sealed and signed
// peer message a link would carry, and the server only checks its size and who may store how
// much.
//
// Two stores share the limits below: MemoryMailbox (one instance alone; a restart empties it)
// and the Redis store of mailbox_redis.* (a stream per recipient, shared by every instance).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol.h"
#include "registry.h"

namespace lumafern::signaling {

struct MailboxLimits {
  // Largest envelope (its JSON text, in UTF-16 code units as the client counts them): fits
  // the largest sealed chat message with its signature.
  std::size_t max_envelope_chars = 40000;
  // Per recipient: envelopes and bytes held at once. 0 envelopes turns the mailbox off.
  std::size_t max_count = 500;
  std::size_t max_bytes = std::size_t{8} << 20;
  // Share of a recipient's count and bytes one sender may fill, in percent.
  unsigned sender_share_percent = 25;
  // Deposits one sender may make per minute (per instance); 0 disables the limit.
  std::size_t deposits_per_minute = 120;
  std::chrono::seconds retention{14 * 24 * 3600};
};

// Why a deposit is refused; the text goes to the client in `mailbox-refused`.
enum class DepositStatus {
  stored,
  disabled,
  too_large,
  mailbox_full,
  sender_share_full,
  rate_limited,
  unavailable,
};
std::string_view deposit_reason(DepositStatus s);

struct StoredEnvelope {
  std::string id;  // "<deposit time in ms>-<sequence>", increasing per recipient
  std::string from_hex;
  std::string message_id;
  int64_t deposited_ms = 0;
  std::string envelope;  // JSON object text, as the sender wrote it
};

struct DepositResult {
  DepositStatus status = DepositStatus::stored;
  StoredEnvelope stored;  // when stored
};

// An envelope that its retention ended before its recipient acknowledged it, as told to its
// sender.
struct ExpiredEnvelope {
  std::string to_hex;
  std::string message_id;
};

// Expiry notices kept per sender until it asks (the oldest dropped beyond this).
inline constexpr std::size_t kMaxExpiredNotices = 1000;

struct MailboxStats {
  std::size_t envelopes = 0;
  std::size_t bytes = 0;
};

// The frame that hands one envelope to its recipient (on collection and on push).
std::string mailbox_envelope_frame(const StoredEnvelope& e);

// Per-sender deposit rate: a token bucket per identity, refilled continuously.
class DepositRate {
 public:
  explicit DepositRate(std::size_t per_minute) : per_minute_(per_minute) {}
  bool take(const PeerKey& sender, int64_t now_ms);

 private:
  struct Bucket {
    double tokens = 0;
    int64_t at_ms = 0;
  };
  std::size_t per_minute_;
  std::mutex mu_;
  std::unordered_map<PeerKey, Bucket, PeerKeyHash> buckets_;
  int64_t last_prune_ms_ = 0;
};

class Mailbox {
 public:
  using DepositDone = std::function<void(DepositResult)>;
  using CollectDone = std::function<void(std::vector<StoredEnvelope>)>;
  using ExpiredDone = std::function<void(std::vector<ExpiredEnvelope>)>;
  virtual ~Mailbox() = default;

  // Any thread. `envelope` is the JSON text of an object; size and rate are checked here.
  // `done` may run before deposit returns or later on another thread.
  void deposit(const PeerKey& to, const PeerKey& from, std::string message_id, std::string envelope,
               int64_t now_ms, DepositDone done);
  // The recipient's envelopes within the retention, oldest first.
  virtual void collect(const PeerKey& to, int64_t now_ms, CollectDone done) = 0;
  // Deletes the recipient's envelopes with these ids; unknown ids are ignored.
  virtual void ack(const PeerKey& to, std::vector<std::string> ids) = 0;
  // The sender's envelopes that expired undelivered since it last asked, oldest first; each is
  // handed out once.
  virtual void take_expired(const PeerKey& from, int64_t now_ms, ExpiredDone done) = 0;
  // Envelopes and bytes held (for /health); no recipient is named.
  virtual MailboxStats stats() const = 0;
  // The server is stopping: no timers may keep its loops running.
  virtual void stop() {}

  const MailboxLimits& limits() const { return limits_; }

 protected:
  explicit Mailbox(MailboxLimits limits) : limits_(limits), rate_(limits.deposits_per_minute) {}
  // The store's part of a deposit: count, bytes and the sender's share.
  virtual void store(const PeerKey& to, const PeerKey& from, std::string message_id,
                     std::string envelope, int64_t now_ms, DepositDone done) = 0;
  std::size_t sender_max_count() const;
  std::size_t sender_max_bytes() const;
  int64_t retention_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(limits_.retention).count();
  }

  MailboxLimits limits_;

 private:
  DepositRate rate_;
};

class MemoryMailbox final : public Mailbox {
 public:
  explicit MemoryMailbox(MailboxLimits limits) : Mailbox(limits) {}
  void collect(const PeerKey& to, int64_t now_ms, CollectDone done) override;
  void ack(const PeerKey& to, std::vector<std::string> ids) override;
  void take_expired(const PeerKey& from, int64_t now_ms, ExpiredDone done) override;
  MailboxStats stats() const override;

 private:
  struct Notice {
    ExpiredEnvelope envelope;
    int64_t at_ms = 0;
  };
  struct Share {
    std::size_t count = 0;
    std::size_t bytes = 0;
  };
  struct Box {
    std::deque<StoredEnvelope> envelopes;
    std::size_t bytes = 0;
    std::unordered_map<std::string, Share> by_sender;
  };
  void store(const PeerKey& to, const PeerKey& from, std::string message_id, std::string envelope,
             int64_t now_ms, DepositDone done) override;
  void remove_at(Box& box, std::size_t i);
  void expire(const PeerKey& to, Box& box, int64_t now_ms);
  void sweep(int64_t now_ms, bool force = false);

  mutable std::mutex mu_;
  std::unordered_map<PeerKey, Box, PeerKeyHash> boxes_;
  std::unordered_map<std::string, std::deque<Notice>> expired_;  // by sender
  uint64_t sequence_ = 0;
  int64_t last_sweep_ms_ = 0;
  MailboxStats totals_;
};

}  // namespace lumafern::signaling
