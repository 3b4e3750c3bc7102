/*
 * Checks and stores deposits and keeps the in-memory store. Mailbox::deposit applies the limits
 * that need no stored state, then hands over to store, which checks the recipient's space and the
 * sender's share. MemoryMailbox guards its boxes, expiry notices and totals with one mutex, and
 * changes box, share and totals together so that the counts match the envelopes held. Old
 * envelopes leave through expire, which notes each for its sender; acknowledged ones leave without
 * a notice.
 */
#include "mailbox.h"

#include <algorithm>

#include <fmt/format.h>

namespace lumafern::signaling {

std::string_view deposit_reason(DepositStatus s) {
  switch (s) {
    case DepositStatus::stored:
      return "";
    case DepositStatus::disabled:
      return "mailbox disabled";
    case DepositStatus::too_large:
      return "envelope too large";
    case DepositStatus::mailbox_full:
      return "recipient mailbox full";
    case DepositStatus::sender_share_full:
      return "sender share of recipient mailbox full";
    case DepositStatus::rate_limited:
      return "deposit rate exceeded";
    case DepositStatus::unavailable:
      return "mailbox unavailable";
  }
  return "mailbox unavailable";
}

// The doubled braces are fmt escapes for single ones. The id and message id go through Json for
// quoting and escaping, while the envelope is spliced in raw and so must already be valid JSON.
std::string mailbox_envelope_frame(const StoredEnvelope& e) {
  // The envelope is a JSON object validated at deposit; it goes out as the sender wrote it.
  return fmt::format(
      R"({{"type":"mailbox-envelope","id":{},"fromPeerId":"{}","messageId":{},"depositedAt":{},"envelope":{}}})",
      Json(e.id).dump(), e.from_hex,
      Json(e.message_id).dump(-1, ' ', false, Json::error_handler_t::replace), e.deposited_ms,
      e.envelope);
}

bool DepositRate::take(const PeerKey& sender, int64_t now_ms) {
  if (per_minute_ == 0) return true;
  const double capacity = static_cast<double>(per_minute_);
  std::lock_guard lock(mu_);
  // Buckets that are full again carry no information: dropped once a minute.
  if (now_ms - last_prune_ms_ >= 60000) {
    last_prune_ms_ = now_ms;
    std::erase_if(buckets_, [&](const auto& kv) { return now_ms - kv.second.at_ms >= 60000; });
  }
  // A sender not seen before starts with a full bucket, so it may send a whole minute's deposits
  // at once.
  auto [it, fresh] = buckets_.try_emplace(sender, Bucket{capacity, now_ms});
  Bucket& b = it->second;
  if (!fresh) {
    // At 120 per minute, 500 ms give back one token. A clock that stepped back counts as no time
    // passed.
    double elapsed_min = static_cast<double>(std::max<int64_t>(0, now_ms - b.at_ms)) / 60000.0;
    b.tokens = std::min(capacity, b.tokens + elapsed_min * capacity);
    b.at_ms = now_ms;
  }
  // A refusal costs no token, and the fraction gained so far stays in the bucket.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Mailbox::deposit(const PeerKey& to, const PeerKey& from, std::string message_id,
                      std::string envelope, int64_t now_ms, DepositDone done) {
  DepositStatus refused = DepositStatus::stored;
  // The rate comes last because take spends a token: a disabled mailbox or an oversized envelope
  // does not use up the sender's allowance.
  if (limits_.max_count == 0 || limits_.max_bytes == 0) {
    refused = DepositStatus::disabled;
  } else if (utf16_length(envelope) > limits_.max_envelope_chars) {
    refused = DepositStatus::too_large;
  } else if (!rate_.take(from, now_ms)) {
    refused = DepositStatus::rate_limited;
  }
  if (refused != DepositStatus::stored) {
    done(DepositResult{refused, {}});
    return;
  }
  store(to, from, std::move(message_id), std::move(envelope), now_ms, std::move(done));
}

// With the defaults, 500 * 25 / 100 gives 125 envelopes. The floor of 1 keeps a small limit from
// rounding down to no deposits.
std::size_t Mailbox::sender_max_count() const {
  return std::max<std::size_t>(1, limits_.max_count * limits_.sender_share_percent / 100);
}

std::size_t Mailbox::sender_max_bytes() const {
  // Divides first, dropping the remainder: 8388608 / 100 * 25 gives 2097150 bytes.
  return std::max<std::size_t>(1, limits_.max_bytes / 100 * limits_.sender_share_percent);
}

void MemoryMailbox::store(const PeerKey& to, const PeerKey& from, std::string message_id,
                          std::string envelope, int64_t now_ms, DepositDone done) {
  DepositResult result;
  {
    std::lock_guard lock(mu_);
    // Must run before the box is looked up, since sweep erases empty boxes and would leave the
    // reference dangling.
    sweep(now_ms);
    Box& box = boxes_[to];
    expire(to, box, now_ms);
    std::string from_hex = to_hex(from.data(), from.size());
    // Taken after expire, which can erase this sender's entry when its last envelope goes.
    Share& share = box.by_sender[from_hex];
    const std::size_t size = envelope.size();
    // The recipient's limits come first, so a full box is reported as such even when the sender's
    // share is full too.
    if (box.envelopes.size() + 1 > limits_.max_count || box.bytes + size > limits_.max_bytes) {
      result.status = DepositStatus::mailbox_full;
    } else if (share.count + 1 > sender_max_count() || share.bytes + size > sender_max_bytes()) {
      result.status = DepositStatus::sender_share_full;
    } else {
      ++share.count;
      share.bytes += size;
      box.bytes += size;
      ++totals_.envelopes;
      totals_.bytes += size;
      StoredEnvelope e{fmt::format("{}-{}", now_ms, ++sequence_), std::move(from_hex),
                       std::move(message_id), now_ms, std::move(envelope)};
      box.envelopes.push_back(e);
      result.stored = std::move(e);
    }
    // A refused deposit may have created an empty share or box through operator[]; both are
    // dropped again here.
    if (share.count == 0) box.by_sender.erase(to_hex(from.data(), from.size()));
    if (box.envelopes.empty()) boxes_.erase(to);
  }
  // Called after the lock is released, because a callback that used this mailbox again would
  // deadlock on the mutex.
  done(std::move(result));
}

void MemoryMailbox::collect(const PeerKey& to, int64_t now_ms, CollectDone done) {
  std::vector<StoredEnvelope> out;
  {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(to);
    if (it != boxes_.end()) {
      expire(to, it->second, now_ms);
      // Copies, not moves: the envelopes stay held until ack deletes them or they expire.
      out.assign(it->second.envelopes.begin(), it->second.envelopes.end());
      if (it->second.envelopes.empty()) boxes_.erase(it);
    }
  }
  done(std::move(out));
}

void MemoryMailbox::ack(const PeerKey& to, std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  auto it = boxes_.find(to);
  if (it == boxes_.end()) return;
  Box& box = it->second;
  for (const auto& id : ids) {
    for (std::size_t i = 0; i < box.envelopes.size(); ++i) {
      if (box.envelopes[i].id == id) {
        remove_at(box, i);
        // The removal shifts the later envelopes, so the search ends here. An id listed twice
        // finds nothing the second time.
        break;
      }
    }
  }
  if (box.envelopes.empty()) boxes_.erase(it);
}

MailboxStats MemoryMailbox::stats() const {
  std::lock_guard lock(mu_);
  return totals_;
}

void MemoryMailbox::remove_at(Box& box, std::size_t i) {
  const StoredEnvelope& e = box.envelopes[i];
  const std::size_t size = e.envelope.size();
  auto s = box.by_sender.find(e.from_hex);
  if (s != box.by_sender.end()) {
    // The subtractions are capped at the current value so that an unsigned counter cannot wrap
    // around.
    s->second.count -= std::min<std::size_t>(1, s->second.count);
    s->second.bytes -= std::min(size, s->second.bytes);
    if (s->second.count == 0) box.by_sender.erase(s);
  }
  box.bytes -= std::min(size, box.bytes);
  totals_.envelopes -= std::min<std::size_t>(1, totals_.envelopes);
  totals_.bytes -= std::min(size, totals_.bytes);
  // Comes last because e refers into the deque and its fields are needed above.
  box.envelopes.erase(box.envelopes.begin() + static_cast<std::ptrdiff_t>(i));
}

void MemoryMailbox::expire(const PeerKey& to, Box& box, int64_t now_ms) {
  const int64_t oldest = now_ms - retention_ms();
  // Envelopes stand in deposit order, so the loop stops at the first one still due. One exactly as
  // old as the retention is kept.
  while (!box.envelopes.empty() && box.envelopes.front().deposited_ms < oldest) {
    const StoredEnvelope& e = box.envelopes.front();
    auto& notices = expired_[e.from_hex];
    if (notices.size() >= kMaxExpiredNotices) notices.pop_front();
    notices.push_back(Notice{{to_hex(to.data(), to.size()), e.message_id}, now_ms});
    // Frees the envelope e refers to, so the notice has to be written first.
    remove_at(box, 0);
  }
}

void MemoryMailbox::sweep(int64_t now_ms, bool force) {
  // Mailboxes nobody collects from still lose what is past the retention, once a minute.
  if (!force && now_ms - last_sweep_ms_ < 60000) return;
  last_sweep_ms_ = now_ms;
  for (auto it = boxes_.begin(); it != boxes_.end();) {
    expire(it->first, it->second, now_ms);
    it = it->second.envelopes.empty() ? boxes_.erase(it) : std::next(it);
  }
  // Notices a sender did not ask for within another retention are dropped.
  const int64_t oldest = now_ms - retention_ms();
  for (auto it = expired_.begin(); it != expired_.end();) {
    auto& notices = it->second;
    while (!notices.empty() && notices.front().at_ms < oldest) notices.pop_front();
    it = notices.empty() ? expired_.erase(it) : std::next(it);
  }
}

void MemoryMailbox::take_expired(const PeerKey& from, int64_t now_ms, ExpiredDone done) {
  std::vector<ExpiredEnvelope> out;
  {
    std::lock_guard lock(mu_);
    // The sender's envelopes may lie in any mailbox: all are brought up to date first.
    sweep(now_ms, true);
    auto it = expired_.find(to_hex(from.data(), from.size()));
    if (it != expired_.end()) {
      for (auto& n : it->second) out.push_back(std::move(n.envelope));
      expired_.erase(it);
    }
  }
  done(std::move(out));
}

}  // namespace lumafern::signaling
