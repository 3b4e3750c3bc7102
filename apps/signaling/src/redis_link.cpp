/*
 * Keeps two hiredis connections on one Asio io_context and builds presence records, relays between
 * instances and the server list on them. start() posts connect() and heartbeat(); commands flow
 * once both connect callbacks have succeeded and ready() holds. A failure on either connection
 * goes through lost(), which frees both and arms the retry timer, so the pair is always replaced
 * together. The members are worked on from the io_context, and calls from other threads are posted
 * there. peers_ survives a lost connection, which lets the heartbeat announce the identities again
 * after a reconnect.
 */
#include "redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

namespace lumafern::signaling {

namespace asio = boost::asio;
using boost::system::error_code;

// hiredis' event hooks on an Asio descriptor: hiredis asks for read or write readiness until it
// withdraws the request, and closes the socket itself (the descriptor is released, not closed).
struct RedisLink::Events {
  Events(asio::io_context& ioc, redisAsyncContext* c) : ac(c), sd(ioc) {}

  // Null once hiredis has cleaned up; the wait handlers test it before they call into hiredis.
  redisAsyncContext* ac;
  asio::posix::stream_descriptor sd;
  bool want_read = false;
  bool want_write = false;
  // True while a wait is outstanding, so that repeated addRead calls do not stack a second one;
  // want_read may change in the meantime.
  bool reading = false;
  bool writing = false;
  std::shared_ptr<Events> self;  // held until hiredis cleans up

  // A wait fires once, so the handler arms the next one while hiredis still wants to read. The
  // captured ev keeps this object alive until the handler has run, even if cleanup has dropped
  // self by then.
  static void arm_read(const std::shared_ptr<Events>& ev) {
    if (!ev->ac || !ev->want_read || ev->reading) return;
    ev->reading = true;
    ev->sd.async_wait(asio::posix::stream_descriptor::wait_read, [ev](error_code ec) {
      ev->reading = false;
      if (ec || !ev->ac || !ev->want_read) return;
      redisAsyncHandleRead(ev->ac);
      // Handling the read may have freed the context, or armed a wait already; arm_read() checks
      // for both.
      arm_read(ev);
    });
  }
  // Works as arm_read() does. The first writable event also tells hiredis that the connection
  // attempt has ended, which is when it runs the connect callback.
  static void arm_write(const std::shared_ptr<Events>& ev) {
    if (!ev->ac || !ev->want_write || ev->writing) return;
    ev->writing = true;
    ev->sd.async_wait(asio::posix::stream_descriptor::wait_write, [ev](error_code ec) {
      ev->writing = false;
      if (ec || !ev->ac || !ev->want_write) return;
      redisAsyncHandleWrite(ev->ac);
      arm_write(ev);
    });
  }

  static void attach(asio::io_context& ioc, redisAsyncContext* ac) {
    auto ev = std::make_shared<Events>(ioc, ac);
    ev->sd.assign(ac->c.fd);
    // hiredis keeps only a raw pointer in ev.data, so the object owns itself until cleanup.
    ev->self = ev;
    ac->ev.data = ev.get();
    ac->ev.addRead = [](void* p) {
      auto* e = static_cast<Events*>(p);
      e->want_read = true;
      arm_read(e->self);
    };
    ac->ev.delRead = [](void* p) { static_cast<Events*>(p)->want_read = false; };
    ac->ev.addWrite = [](void* p) {
      auto* e = static_cast<Events*>(p);
      e->want_write = true;
      arm_write(e->self);
    };
    ac->ev.delWrite = [](void* p) { static_cast<Events*>(p)->want_write = false; };
    ac->ev.cleanup = [](void* p) {
      auto* e = static_cast<Events*>(p);
      e->ac = nullptr;
      e->want_read = e->want_write = false;
      e->sd.release();  // pending waits end with operation_aborted
      // Moved to a local, so the object lives to the end of this hook, and longer if a pending
      // wait still shares it.
      auto keep = std::move(e->self);
    };
  }
};

namespace {

const char* reply_str(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) ? r->str : nullptr;
}

// Takes over the LookupDone that lookup() released and frees it on return. hiredis passes a null
// reply when the connection ends with the command outstanding; done then gets an empty list, so
// the caller still has its answer.
void lookup_cb(redisAsyncContext*, void* r, void* priv) {
  std::unique_ptr<RedisLink::LookupDone> done(static_cast<RedisLink::LookupDone*>(priv));
  std::vector<routing::Holder> holders;
  auto* reply = static_cast<redisReply*>(r);
  if (reply && reply->type == REDIS_REPLY_ARRAY) {
    // Members and scores alternate in one flat array: 4 elements give the pairs 0-1 and 2-3, and a
    // fifth without a partner would be ignored.
    for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
      const redisReply* member = reply->element[i];
      const redisReply* score = reply->element[i + 1];
      if (member->type != REDIS_REPLY_STRING || !reply_str(score)) continue;
      // The score is the expiry in milliseconds that refresh_peer() wrote; a double holds whole
      // numbers exactly up to 2^53, far above such times.
      holders.push_back({std::string(member->str, member->len),
                         static_cast<int64_t>(std::strtod(score->str, nullptr))});
    }
  }
  (*done)(std::move(holders));
}

}  // namespace

// Opens no connection; that waits for start(). ioc, cfg and log are kept by reference and must
// outlive the link.
RedisLink::RedisLink(asio::io_context& ioc, const Config& cfg, Logger& log, std::string instance,
                     Handlers handlers)
    : ioc_(ioc),
      cfg_(cfg),
      log_(log),
      instance_(std::move(instance)),
      channel_(routing::relay_channel(instance_)),
      handlers_(std::move(handlers)),
      reconnect_timer_(ioc),
      heartbeat_timer_(ioc),
      stop_timer_(ioc) {}

// Clears the flag shared with the timer handlers, so that one that runs later returns before it
// touches a member. stopping_ is set before the contexts are freed, because freeing them can run
// callbacks that must not start new work.
RedisLink::~RedisLink() {
  *alive_ = false;
  stopping_ = true;
  drop_contexts();
}

// Wall-clock time, not a steady clock, because the values go to Redis and are compared by other
// instances, whose clocks need to agree.
int64_t RedisLink::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RedisLink::start() {
  asio::post(ioc_, [this] {
    connect();
    heartbeat();
  });
}

// Starts both connections without waiting; the outcome arrives in on_connected(). If the second
// one fails at once, lost() frees the first as well.
void RedisLink::connect() {
  if (stopping_) return;
  cmd_up_ = sub_up_ = false;
  for (redisAsyncContext** slot : {&cmd_, &sub_}) {
    redisAsyncContext* ac = redisAsyncConnect(cfg_.redis_host.c_str(), cfg_.redis_port);
    if (!ac || ac->err) {
      // Copied first, because the text lives in the context that is freed next.
      std::string why = ac ? ac->errstr : "out of memory";
      if (ac) redisAsyncFree(ac);
      lost(why);
      return;
    }
    ac->data = this;
    // The hooks must be in place before the connect callback is set, since hiredis asks for the
    // first write event at that point.
    Events::attach(ioc_, ac);
    redisAsyncSetConnectCallback(ac, &RedisLink::connect_cb);
    redisAsyncSetDisconnectCallback(ac, &RedisLink::disconnect_cb);
    *slot = ac;
  }
  // Can be issued before the socket is connected, as hiredis buffers it. The callback stays
  // registered and runs for each message on the channel; its reply is null when the connection
  // ends.
  redisAsyncCommand(
      sub_,
      [](redisAsyncContext* ac, void* r, void*) {
        auto* self = static_cast<RedisLink*>(ac->data);
        if (self && r) self->on_message(static_cast<redisReply*>(r));
      },
      nullptr, "SUBSCRIBE %b", channel_.data(), channel_.size());
}

void RedisLink::connect_cb(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisLink*>(ac->data);
  if (self) self->on_connected(const_cast<redisAsyncContext*>(ac), status);
}

void RedisLink::disconnect_cb(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisLink*>(ac->data);
  if (self) self->on_disconnected(const_cast<redisAsyncContext*>(ac), status);
}

void RedisLink::on_connected(redisAsyncContext* ac, int status) {
  // A context that is in neither slot has been given up already, so its outcome no longer matters.
  if (ac != cmd_ && ac != sub_) return;
  if (status != REDIS_OK) {
    // hiredis frees the context after this callback.
    std::string why = ac->errstr ? ac->errstr : "connect failed";
    (ac == cmd_ ? cmd_ : sub_) = nullptr;
    // The slot is empty by now, so drop_contexts() frees only the other connection and leaves this
    // one to hiredis.
    lost(why);
    return;
  }
  (ac == cmd_ ? cmd_up_ : sub_up_) = true;
  // The first connection to succeed stops here; the second completes the link.
  if (!ready()) return;
  log_.info("redis-connected", {{"host", cfg_.redis_host},
                                {"port", cfg_.redis_port},
                                {"instance", instance_},
                                {"peers", peers_.size()}});
  was_up_ = true;
  up_ = true;
  backoff_ = std::chrono::milliseconds(0);
  heartbeat_timer_.cancel();  // refreshes at once: the entries may have lapsed meanwhile
}

void RedisLink::on_disconnected(redisAsyncContext* ac, int) {
  if (ac != cmd_ && ac != sub_) return;
  std::string why = ac->errstr ? ac->errstr : "disconnected";
  // hiredis frees the context after this callback.
  (ac == cmd_ ? cmd_ : sub_) = nullptr;
  // During a stop the disconnect is the expected end: no retry, and the one-second limit is called
  // off.
  if (stopping_) {
    drop_contexts();
    stop_timer_.cancel();
    return;
  }
  lost(why.empty() ? "disconnected" : why);
}

// Common end of failed attempts and dropped connections. Only the loss of a working link is a
// warning; was_up_ is then false, so the failed retries that follow are logged at debug level.
void RedisLink::lost(std::string_view why) {
  drop_contexts();
  if (stopping_) return;
  if (was_up_) {
    log_.warn("redis-lost", {{"error", why}, {"host", cfg_.redis_host}, {"port", cfg_.redis_port}});
    was_up_ = false;
  } else {
    log_.debug("redis-connect-failed", {{"error", why}});
  }
  schedule_reconnect();
}

// Doubles the delay between 250 ms and 10 s. From 0 the steps are 250, 500, 1000, 2000, 4000 and
// 8000, then 16000 is cut to 10000 and stays there until a successful connection resets it.
void RedisLink::schedule_reconnect() {
  backoff_ =
      std::clamp(backoff_ * 2, std::chrono::milliseconds(250), std::chrono::milliseconds(10000));
  // Logs the first retry and those at the ceiling, not the steps between.
  if (backoff_ == std::chrono::milliseconds(10000) || backoff_ == std::chrono::milliseconds(250)) {
    log_.info("redis-retry", {{"inMs", backoff_.count()}});
  }
  reconnect_timer_.expires_after(backoff_);
  reconnect_timer_.async_wait([this, alive = alive_](error_code ec) {
    if (!ec && *alive && !stopping_ && !cmd_ && !sub_) connect();
  });
}

// Empties each slot before freeing its context, because redisAsyncFree can run the disconnect and
// reply callbacks on the spot. They then find ready() false and a context in no slot, so
// on_disconnected() returns without a second retry.
void RedisLink::drop_contexts() {
  cmd_up_ = sub_up_ = false;
  up_ = false;
  for (redisAsyncContext** slot : {&cmd_, &sub_}) {
    if (redisAsyncContext* ac = std::exchange(*slot, nullptr)) redisAsyncFree(ac);
  }
}

// Sends without a callback, so the reply is dropped, an error included; while the link is down the
// command is skipped, not queued. Lengths are passed along, so arguments may hold any bytes.
// hiredis formats the command before it returns, so the pointers into args need to last only for
// the call.
void RedisLink::command(std::vector<std::string> args) {
  if (!ready()) return;
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAsyncCommandArgv(cmd_, nullptr, nullptr, static_cast<int>(argv.size()), argv.data(),
                        lens.data());
}

// Each identity has a sorted set with instances as members and expiry times as scores. ZADD moves
// this instance's expiry alone, while PEXPIRE removes the whole key once no instance has refreshed
// it for a full TTL.
void RedisLink::refresh_peer(const std::string& peer_hex) {
  std::string key = routing::peer_key(peer_hex);
  command({"ZADD", key, std::to_string(now_ms() + cfg_.presence_ttl.count()), instance_});
  command({"PEXPIRE", key, std::to_string(cfg_.presence_ttl.count())});
}

// Sets its own timer again whether or not the link is up, so a single chain of beats runs from
// start() to stop().
void RedisLink::heartbeat() {
  if (stopping_) return;
  if (ready()) {
    for (const auto& p : peers_) refresh_peer(p);
    std::string entry = fmt::format(R"({{"expires":{},"entry":{}}})",
                                    now_ms() + cfg_.presence_ttl.count(), handlers_.own_entry());
    command({"HSET", routing::kServersKey, instance_, entry});
    redisAsyncCommand(
        cmd_,
        [](redisAsyncContext* ac, void* r, void*) {
          auto* self = static_cast<RedisLink*>(ac->data);
          if (self && r) self->on_servers_reply(static_cast<redisReply*>(r));
        },
        nullptr, "HGETALL %s", routing::kServersKey);
  }
  // With a TTL of 90 s, say, the beats come every 30 s, so an entry outlasts one missed beat.
  heartbeat_timer_.expires_after(cfg_.presence_ttl / 3);
  heartbeat_timer_.async_wait([this, alive = alive_](error_code ec) {
    if (!*alive || stopping_) return;
    (void)ec;  // cancelled: a reconnect asks for a refresh now
    heartbeat();
  });
}

void RedisLink::on_servers_reply(redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY) return;
  const int64_t now = now_ms();
  std::map<std::string, std::string> live;  // by instance, for a stable order
  for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
    const redisReply* field = reply->element[i];
    const redisReply* value = reply->element[i + 1];
    if (field->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) continue;
    std::string name(field->str, field->len);
    if (name == instance_) continue;
    // Parses without exceptions: a malformed value is skipped and the other servers still count.
    Json v = Json::parse(std::string_view(value->str, value->len), nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains("expires") || !v["expires"].is_number() ||
        !v.contains("entry") || !v["entry"].is_object()) {
      continue;
    }
    // The hash fields get no expiry in Redis, so each entry carries its own, and an instance that
    // reads a lapsed one deletes it.
    if (v["expires"].get<int64_t>() <= now) {
      command({"HDEL", routing::kServersKey, name});  // an instance that went away
      continue;
    }
    live.emplace(std::move(name), v["entry"].dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  std::string entries;
  std::size_t count = 0;
  for (auto& [name, text] : live) {
    // The map frame has room for a few hundred servers; the rest are left out.
    if (entries.size() + text.size() > kMaxMessageChars / 2 || count + 1 >= kMaxMapEntries / 2) {
      break;
    }
    if (!entries.empty()) entries += ",";
    entries += text;
    ++count;
  }
  // Called for an empty list too, so that the receiver can forget servers that have gone.
  if (handlers_.on_servers) handlers_.on_servers(std::move(entries), count);
}

void RedisLink::on_message(redisReply* reply) {
  // ["message", channel, payload]; the first answer is the subscription's ["subscribe", ...].
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return;
  const redisReply* kind = reply->element[0];
  const redisReply* payload = reply->element[2];
  if (kind->type != REDIS_REPLY_STRING || payload->type != REDIS_REPLY_STRING) return;
  if (std::string_view(kind->str, kind->len) != "message") return;
  auto decoded = routing::decode_relay(std::string_view(payload->str, payload->len));
  if (!decoded) {
    log_.warn("redis-bad-relay", {{"bytes", payload->len}});
    return;
  }
  // The frame text is a view into the reply, which hiredis frees after the callback; a handler
  // must copy what it keeps.
  if (handlers_.on_relay) handlers_.on_relay(decoded->first, decoded->second);
}

void RedisLink::peer_online(std::string peer_hex) {
  sync_peer(std::move(peer_hex));
}

void RedisLink::peer_offline(std::string peer_hex) {
  sync_peer(std::move(peer_hex));
}

// Redis is written only when peers_ changes. With the link down the set is still updated: a new
// identity is announced by the next heartbeat that finds the link up, and a skipped ZREM is made
// good when the entry lapses.
void RedisLink::sync_peer(std::string peer_hex) {
  // Arrivals and departures come from every worker; the registry decides, so that an identity
  // that left on one worker as it came back on another stays announced.
  asio::post(ioc_, [this, peer_hex = std::move(peer_hex)] {
    if (stopping_) return;
    if (handlers_.is_local(peer_hex)) {
      if (peers_.insert(peer_hex).second) refresh_peer(peer_hex);
    } else if (peers_.erase(peer_hex) > 0) {
      command({"ZREM", routing::peer_key(peer_hex), instance_});
    }
  });
}

void RedisLink::lookup(std::string peer_hex, LookupDone done) {
  auto run = [this, peer_hex = std::move(peer_hex), done = std::move(done)]() mutable {
    if (!ready() || stopping_) {
      done({});
      return;
    }
    // hiredis carries a raw pointer, so ownership is released only once the command is accepted
    // and lookup_cb() will free it.
    auto priv = std::make_unique<LookupDone>(std::move(done));
    std::string key = routing::peer_key(peer_hex);
    std::string now = std::to_string(now_ms());
    // The opening bracket makes the bound exclusive: an entry that expires exactly now is left
    // out, as in routing::route().
    if (redisAsyncCommand(cmd_, lookup_cb, priv.get(), "ZRANGEBYSCORE %b (%b +inf WITHSCORES",
                          key.data(), key.size(), now.data(), now.size()) == REDIS_OK) {
      priv.release();
    } else {
      (*priv)({});
    }
  };
  // On the link's own thread the work runs in place, so done may be called before lookup()
  // returns.
  if (ioc_.get_executor().running_in_this_thread()) {
    run();
  } else {
    asio::post(ioc_, std::move(run));
  }
}

// Pub/sub stores nothing: a message sent while the link is down, or while the target is not
// subscribed, is lost without notice.
void RedisLink::publish(std::string instance, std::string message) {
  auto run = [this, instance = std::move(instance), message = std::move(message)] {
    command({"PUBLISH", routing::relay_channel(instance), message});
  };
  if (ioc_.get_executor().running_in_this_thread()) {
    run();
  } else {
    asio::post(ioc_, std::move(run));
  }
}

// Hands over done as lookup() does. The reply belongs to hiredis and is freed once done returns,
// so done must copy what it needs.
void RedisLink::call(std::vector<std::string> args, ReplyDone done) {
  auto run = [this, args = std::move(args), done = std::move(done)]() mutable {
    if (!ready() || stopping_) {
      done(nullptr);
      return;
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto priv = std::make_unique<ReplyDone>(std::move(done));
    auto cb = [](redisAsyncContext*, void* r, void* p) {
      std::unique_ptr<ReplyDone> d(static_cast<ReplyDone*>(p));
      (*d)(static_cast<redisReply*>(r));
    };
    if (redisAsyncCommandArgv(cmd_, cb, priv.get(), static_cast<int>(argv.size()), argv.data(),
                              lens.data()) == REDIS_OK) {
      priv.release();
    } else {
      (*priv)(nullptr);
    }
  };
  if (ioc_.get_executor().running_in_this_thread()) {
    run();
  } else {
    asio::post(ioc_, std::move(run));
  }
}

void RedisLink::stop() {
  asio::post(ioc_, [this] {
    if (stopping_) return;
    // Withdraw what this instance announced, then leave once Redis has answered.
    if (ready()) {
      command({"HDEL", routing::kServersKey, instance_});
      for (const auto& p : peers_) command({"ZREM", routing::peer_key(p), instance_});
    }
    stopping_ = true;
    up_ = false;
    peers_.clear();
    reconnect_timer_.cancel();
    heartbeat_timer_.cancel();
    if (redisAsyncContext* sub = std::exchange(sub_, nullptr)) redisAsyncFree(sub);
    if (cmd_ && cmd_up_) {
      // Lets the withdrawals already queued get their replies before it closes. If Redis has not
      // answered within a second, the timer frees the context, so the io_context is not held up.
      redisAsyncDisconnect(cmd_);
      stop_timer_.expires_after(std::chrono::seconds(1));
      stop_timer_.async_wait([this, alive = alive_](error_code ec) {
        if (!ec && *alive) drop_contexts();
      });
    } else {
      drop_contexts();
    }
  });
}

}  // namespace lumafern::signaling
