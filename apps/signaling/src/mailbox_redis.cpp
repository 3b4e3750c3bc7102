/*
 * Keeps each recipient's envelopes in a Redis stream, with a hash of byte and per-sender counts
 * beside it and overall totals in another hash. Changes run as Lua scripts, which Redis executes
 * atomically, so instances sharing it see stream and counters move together. The methods build an
 * EVAL call and pass it to the link; the reply handler caches the returned totals and, where the
 * caller gave a callback, completes it. A timer on the link's io_context repeats the sweep each
 * minute until stop.
 */
#include "mailbox_redis.h"

#include <hiredis/hiredis.h>

#include <cstdlib>

#include <fmt/format.h>

namespace lumafern::signaling {

namespace {

constexpr const char* kStatsKey = "lumafern:mailbox-stats";
// A sorted set of recipients scored by the time of their latest deposit in ms, which lets the
// sweep find idle mailboxes without scanning keys.
constexpr const char* kRecipientsKey = "lumafern:mailbox-recipients";

// The scripts spell out this prefix themselves: trim cuts it off the stream name to get the
// recipient, and the sweep builds names with it. A change here must be made there too.
std::string stream_key(std::string_view peer_hex) {
  return fmt::format("lumafern:mailbox:{}", peer_hex);
}
// Names a hash with the field bytes for the whole mailbox, and c:<sender> and b:<sender> for each
// sender's count and bytes. The sweep script builds the same name.
std::string size_key(std::string_view peer_hex) {
  return fmt::format("lumafern:mailbox-size:{}", peer_hex);
}

// Shared by the scripts: removes a mailbox's entries older than `minid` (a time in ms) with
// their accounting, then cuts the stream with XTRIM MINID.
constexpr const char* kTrim = R"lua(
local function forget(size, stats, from, n)
  redis.call('HINCRBY', size, 'bytes', -n)
  if redis.call('HINCRBY', size, 'c:' .. from, -1) <= 0 then
    redis.call('HDEL', size, 'c:' .. from, 'b:' .. from)
  else
    redis.call('HINCRBY', size, 'b:' .. from, -n)
  end
  redis.call('HINCRBY', stats, 'envelopes', -1)
  redis.call('HINCRBY', stats, 'bytes', -n)
end
local function fields(e)
  local from, n, mid = '', 0, ''
  for i = 1, #e[2], 2 do
    local f = e[2][i]
    if f == 'from' then from = e[2][i + 1]
    elseif f == 'env' then n = #e[2][i + 1]
    elseif f == 'mid' then mid = e[2][i + 1] end
  end
  return from, n, mid
end
-- Each expired entry is noted for its sender ("<recipient> <message id>"), kept for another
-- retention and handed out once when the sender collects.
local function trim(stream, size, stats, minid)
  -- The bound names sequence 0: an end without one means the last entry of that millisecond,
  -- which XTRIM MINID keeps (an entry of exactly that millisecond would be noted and counted
  -- off now, and again by the next trim).
  local old = redis.call('XRANGE', stream, '-', '(' .. minid .. '-0')
  if #old == 0 then return end
  local to = string.sub(stream, #'lumafern:mailbox:' + 1)
  local t = redis.call('TIME')
  local keep = math.max(1000, tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) - tonumber(minid))
  for _, e in ipairs(old) do
    local from, n, mid = fields(e)
    forget(size, stats, from, n)
    if from ~= '' then
      local notes = 'lumafern:mailbox-expired:' .. from
      redis.call('RPUSH', notes, to .. ' ' .. mid)
      redis.call('LTRIM', notes, -MAX_NOTICES, -1)
      redis.call('PEXPIRE', notes, keep)
    end
  end
  redis.call('XTRIM', stream, 'MINID', minid)
end
local function totals(stats)
  return {tonumber(redis.call('HGET', stats, 'envelopes') or '0'),
          tonumber(redis.call('HGET', stats, 'bytes') or '0')}
end
)lua";

// KEYS: stream, size, stats, recipients. ARGV: minid, max count, max bytes, sender max count,
// sender max bytes, sender, message id, envelope, now, recipient.
constexpr const char* kDeposit = R"lua(
trim(KEYS[1], KEYS[2], KEYS[3], ARGV[1])
local n = #ARGV[8]
local count = redis.call('XLEN', KEYS[1])
local bytes = tonumber(redis.call('HGET', KEYS[2], 'bytes') or '0')
local t = totals(KEYS[3])
if count + 1 > tonumber(ARGV[2]) or bytes + n > tonumber(ARGV[3]) then
  return {'full', '', t[1], t[2]}
end
local sc = tonumber(redis.call('HGET', KEYS[2], 'c:' .. ARGV[6]) or '0')
local sb = tonumber(redis.call('HGET', KEYS[2], 'b:' .. ARGV[6]) or '0')
if sc + 1 > tonumber(ARGV[4]) or sb + n > tonumber(ARGV[5]) then
  return {'share', '', t[1], t[2]}
end
local id = redis.call('XADD', KEYS[1], '*', 'from', ARGV[6], 'mid', ARGV[7], 'env', ARGV[8])
redis.call('HINCRBY', KEYS[2], 'bytes', n)
redis.call('HINCRBY', KEYS[2], 'c:' .. ARGV[6], 1)
redis.call('HINCRBY', KEYS[2], 'b:' .. ARGV[6], n)
redis.call('HINCRBY', KEYS[3], 'envelopes', 1)
redis.call('HINCRBY', KEYS[3], 'bytes', n)
redis.call('ZADD', KEYS[4], ARGV[9], ARGV[10])
t = totals(KEYS[3])
return {'ok', id, t[1], t[2]}
)lua";

// KEYS: stream, size, stats. ARGV: minid, most entries. Returns the totals, then the entries.
constexpr const char* kCollect = R"lua(
trim(KEYS[1], KEYS[2], KEYS[3], ARGV[1])
local t = totals(KEYS[3])
return {t[1], t[2], redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', ARGV[2])}
)lua";

// KEYS: stream, size, stats. ARGV: the ids to delete.
constexpr const char* kAck = R"lua(
for _, id in ipairs(ARGV) do
  local e = redis.call('XRANGE', KEYS[1], id, id)
  if #e == 1 then
    local from, n = fields(e[1])
    redis.call('XDEL', KEYS[1], id)
    forget(KEYS[2], KEYS[3], from, n)
  end
end
if redis.call('XLEN', KEYS[1]) == 0 then redis.call('DEL', KEYS[1], KEYS[2]) end
return totals(KEYS[3])
)lua";

// KEYS: recipients, stats. ARGV: minid. Mailboxes without a deposit within the retention hold
// nothing that is still due: emptied and dropped, a few hundred per run.
constexpr const char* kSweep = R"lua(
local idle = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[1], 'LIMIT', 0, 200)
for _, peer in ipairs(idle) do
  local stream, size = 'lumafern:mailbox:' .. peer, 'lumafern:mailbox-size:' .. peer
  trim(stream, size, KEYS[2], ARGV[1])
  if redis.call('XLEN', stream) == 0 then redis.call('DEL', stream, size) end
  redis.call('ZREM', KEYS[1], peer)
end
return totals(KEYS[2])
)lua";

// KEYS: the sender's expiry notices. Returns them and deletes them.
constexpr const char* kTakeExpired = R"lua(
local notes = redis.call('LRANGE', KEYS[1], 0, -1)
if #notes > 0 then redis.call('DEL', KEYS[1]) end
return notes
)lua";

// MAX_NOTICES has to stand before kTrim, whose trim function refers to it as a local of the same
// script. The strings below are built from this one, so it must also stay defined above them.
const std::string kPrelude = fmt::format("local MAX_NOTICES = {}\n{}", kMaxExpiredNotices, kTrim);
// Trims first, so expired envelopes do not take up room. Both refusals return before XADD and
// leave the counters alone. XADD with * lets Redis choose the id from its own clock.
const std::string kDepositScript = kPrelude + kDeposit;
const std::string kCollectScript = kPrelude + kCollect;
// Looks each entry up before deleting it, because its sender and size are needed for the counters.
// An id listed twice finds no entry the second time and is counted off once.
const std::string kAckScript = kPrelude + kAck;
// Takes at most 200 idle recipients, longest idle first, so one run does not hold up Redis for
// long; 450 of them need three runs.
const std::string kSweepScript = kPrelude + kSweep;

// The view points into the reply and is valid only as long as the reply is. A missing reply or
// another type, such as nil or an error, gives an empty view.
std::string_view text_of(const redisReply* r) {
  if (!r || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS)) return {};
  return {r->str, r->len};
}

// "1700000000000-3" gives 1700000000000. Text without leading digits gives 0.
int64_t id_time_ms(std::string_view id) {
  return std::strtoll(std::string(id.substr(0, id.find('-'))).c_str(), nullptr, 10);
}

// Most entries one collect returns, oldest first. What lies beyond stays in the stream and comes
// up once earlier ones are acknowledged or expire.
constexpr std::size_t kMaxCollect = 1000;

}  // namespace

RedisMailbox::RedisMailbox(MailboxLimits limits, RedisLink& link)
    : Mailbox(limits), link_(link), sweep_timer_(link.io_context()) {
  // Posted rather than called, so that sweep and the body of stop both run as handlers of the
  // link's io_context.
  boost::asio::post(link_.io_context(), [this, alive = alive_] {
    if (*alive) sweep();
  });
}

// Handlers still pending hold their own copy of alive_ and test it before they touch this object.
RedisMailbox::~RedisMailbox() {
  *alive_ = false;
}

void RedisMailbox::take_stats(const redisReply* envelopes, const redisReply* bytes) {
  // A reply of another shape leaves the last known totals in place.
  if (!envelopes || !bytes || envelopes->type != REDIS_REPLY_INTEGER ||
      bytes->type != REDIS_REPLY_INTEGER) {
    return;
  }
  std::lock_guard lock(mu_);
  // A counter below zero is shown as 0; cast to an unsigned type it would become a huge number.
  stats_.envelopes = static_cast<std::size_t>(std::max<long long>(0, envelopes->integer));
  stats_.bytes = static_cast<std::size_t>(std::max<long long>(0, bytes->integer));
}

// Answers from the totals of the last reply without asking Redis, so deposits made through other
// instances show up only after this one's next call or sweep.
MailboxStats RedisMailbox::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void RedisMailbox::store(const PeerKey& to, const PeerKey& from, std::string message_id,
                         std::string envelope, int64_t now_ms, DepositDone done) {
  std::string to_hex_text = to_hex(to.data(), to.size());
  std::string from_hex = to_hex(from.data(), from.size());
  // Copied before the strings are moved into the command, so the handler can return the stored
  // envelope without reading it back.
  StoredEnvelope pending{"", from_hex, message_id, now_ms, envelope};
  // "4" is the number of keys; what follows them becomes ARGV by position, from the oldest time to
  // keep as ARGV[1] to the recipient as ARGV[10]. With 14 days of retention, a deposit at
  // 1700000000000 passes 1698790400000 as the first.
  link_.call({"EVAL", kDepositScript, "4", stream_key(to_hex_text), size_key(to_hex_text),
              kStatsKey, kRecipientsKey, std::to_string(now_ms - retention_ms()),
              std::to_string(limits_.max_count), std::to_string(limits_.max_bytes),
              std::to_string(sender_max_count()), std::to_string(sender_max_bytes()), from_hex,
              std::move(message_id), std::move(envelope), std::to_string(now_ms), to_hex_text},
             [this, alive = alive_, pending = std::move(pending),
              done = std::move(done)](redisReply* r) mutable {
               // Stays unavailable when there is no reply, an error reply or an unknown status
               // word.
               DepositResult result{DepositStatus::unavailable, {}};
               if (*alive && r && r->type == REDIS_REPLY_ARRAY && r->elements == 4) {
                 // Refusals carry the totals too, so these are updated whatever the status.
                 take_stats(r->element[2], r->element[3]);
                 auto status = text_of(r->element[0]);
                 if (status == "ok") {
                   result.status = DepositStatus::stored;
                   pending.id = std::string(text_of(r->element[1]));
                   // The time Redis put in the id replaces now_ms, so a pushed envelope shows the
                   // same time as when it is collected later.
                   pending.deposited_ms = id_time_ms(pending.id);
                   result.stored = std::move(pending);
                 } else if (status == "full") {
                   result.status = DepositStatus::mailbox_full;
                 } else if (status == "share") {
                   result.status = DepositStatus::sender_share_full;
                 }
               }
               // Runs on every path, even after this object is gone, so the caller gets its
               // answer.
               done(std::move(result));
             });
}

void RedisMailbox::collect(const PeerKey& to, int64_t now_ms, CollectDone done) {
  std::string hex = to_hex(to.data(), to.size());
  link_.call({"EVAL", kCollectScript, "3", stream_key(hex), size_key(hex), kStatsKey,
              std::to_string(now_ms - retention_ms()), std::to_string(kMaxCollect)},
             [this, alive = alive_, done = std::move(done)](redisReply* r) {
               std::vector<StoredEnvelope> out;
               if (*alive && r && r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
                   r->element[2]->type == REDIS_REPLY_ARRAY) {
                 take_stats(r->element[0], r->element[1]);
                 const redisReply* entries = r->element[2];
                 for (std::size_t i = 0; i < entries->elements; ++i) {
                   const redisReply* e = entries->element[i];
                   if (e->type != REDIS_REPLY_ARRAY || e->elements != 2 ||
                       e->element[1]->type != REDIS_REPLY_ARRAY) {
                     continue;
                   }
                   StoredEnvelope env;
                   env.id = std::string(text_of(e->element[0]));
                   env.deposited_ms = id_time_ms(env.id);
                   const redisReply* f = e->element[1];
                   // Names and values alternate in one flat array, as in from, <hex>, mid, <id>,
                   // env, <text>. The bound k + 1 skips a name without a value.
                   for (std::size_t k = 0; k + 1 < f->elements; k += 2) {
                     auto name = text_of(f->element[k]);
                     auto value = std::string(text_of(f->element[k + 1]));
                     if (name == "from") env.from_hex = std::move(value);
                     if (name == "mid") env.message_id = std::move(value);
                     if (name == "env") env.envelope = std::move(value);
                   }
                   // An entry lacking its id or envelope could not be acknowledged or delivered,
                   // so it is left out.
                   if (!env.id.empty() && !env.envelope.empty()) out.push_back(std::move(env));
                 }
               }
               done(std::move(out));
             });
}

void RedisMailbox::ack(const PeerKey& to, std::vector<std::string> ids) {
  std::string hex = to_hex(to.data(), to.size());
  std::vector<std::string> args = {"EVAL",          kAckScript,    "3",
                                   stream_key(hex), size_key(hex), kStatsKey};
  // The ids follow the three keys and so arrive as ARGV, which the script walks to its end.
  for (auto& id : ids) args.push_back(std::move(id));
  // The caller is told nothing. If the command does not get through, the envelopes stay and
  // collect returns them again until they expire.
  link_.call(std::move(args), [this, alive = alive_](redisReply* r) {
    if (*alive && r && r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
      take_stats(r->element[0], r->element[1]);
    }
  });
}

// Needs no time, because it only fetches notices already written. An envelope past its retention
// appears here once its mailbox has been trimmed by a deposit, a collect or the sweep.
void RedisMailbox::take_expired(const PeerKey& from, int64_t, ExpiredDone done) {
  std::string hex = to_hex(from.data(), from.size());
  // The key must match the one trim pushes notices to. This script uses none of the shared
  // functions and runs without the prelude.
  link_.call({"EVAL", kTakeExpired, "1", fmt::format("lumafern:mailbox-expired:{}", hex)},
             [alive = alive_, done = std::move(done)](redisReply* r) {
               std::vector<ExpiredEnvelope> out;
               if (*alive && r && r->type == REDIS_REPLY_ARRAY) {
                 for (std::size_t i = 0; i < r->elements; ++i) {
                   auto note = text_of(r->element[i]);
                   // Splits at the first space only: the recipient's hex has none, while a message
                   // id may. "ab12 msg 7" gives "ab12" and "msg 7".
                   auto space = note.find(' ');
                   if (space == std::string_view::npos) continue;
                   out.push_back(ExpiredEnvelope{std::string(note.substr(0, space)),
                                                 std::string(note.substr(space + 1))});
                 }
               }
               done(std::move(out));
             });
}

void RedisMailbox::stop() {
  boost::asio::post(link_.io_context(), [this, alive = alive_] {
    if (!*alive) return;
    // Both steps are needed: cancel ends a wait still running, while the flag stops a sweep whose
    // timer has already fired and whose handler is queued.
    stopped_ = true;
    sweep_timer_.cancel();
  });
}

void RedisMailbox::sweep() {
  if (stopped_) return;
  auto now = RedisLink::now_ms();
  link_.call(
      {"EVAL", kSweepScript, "2", kRecipientsKey, kStatsKey, std::to_string(now - retention_ms())},
      [this, alive = alive_](redisReply* r) {
        if (*alive && r && r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
          take_stats(r->element[0], r->element[1]);
        }
      });
  // Set without waiting for the reply, so a failed call does not end the sweeps.
  sweep_timer_.expires_after(std::chrono::minutes(1));
  sweep_timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    // A cancelled wait arrives with an error code, which ends the chain.
    if (!ec && *alive) sweep();
  });
}

}  // namespace lumafern::signaling
