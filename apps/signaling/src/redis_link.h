#pragma once

// The link to the Redis server that several instances share: which instance holds each
// registered identity (entries that lapse unless the heartbeat refreshes them), relays to other
// instances by pub/sub (one channel per instance) and the servers of the network map.
//
// Runs on one io_context (worker 0's) with hiredis' asynchronous API: its sockets are watched
// by Asio, no thread of its own. Two connections: commands, and the subscription (a subscribed
// connection takes no other commands). A lost connection is logged and retried with backoff;
// meanwhile lookups answer "unknown" and only local relays happen.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "config.h"
#include "log.h"
#include "routing.h"

struct redisAsyncContext;
struct redisReply;

namespace lumafern::signaling {

class RedisLink {
 public:
  struct Handlers {
    // A frame for local connections of `target`, from another instance.
    std::function<void(const PeerKey& target, std::string_view frame_text)> on_relay;
    // The other live instances' map entries (JSON objects, comma separated) and their number.
    std::function<void(std::string entries, std::size_t count)> on_servers;
    // This instance's own map entry (a JSON object), asked for at each heartbeat.
    std::function<std::string()> own_entry;
    // Whether an identity is registered on this instance now.
    std::function<bool(const std::string& peer_hex)> is_local;
  };
  using LookupDone = std::function<void(std::vector<routing::Holder>)>;

  RedisLink(boost::asio::io_context& ioc, const Config& cfg, Logger& log, std::string instance,
            Handlers handlers);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  const std::string& instance() const { return instance_; }
  // Any thread: both connections to Redis are up.
  bool up() const { return up_.load(std::memory_order_relaxed); }

  // Any thread (the work is posted to the link's io_context).
  void start();
  // Withdraws this instance's entries and disconnects; the io_context then runs out of work.
  void stop();
  // An identity's first connection here registered, or its last one left.
  void peer_online(std::string peer_hex);
  void peer_offline(std::string peer_hex);
  // The live holders of an identity (empty when Redis cannot be reached); `done` runs on the
  // link's io_context.
  void lookup(std::string peer_hex, LookupDone done);
  void publish(std::string instance, std::string message);
  // Any thread: runs one command; `done` gets the reply on the link's io_context, or nullptr
  // when Redis cannot be reached or the command fails to go out.
  using ReplyDone = std::function<void(redisReply*)>;
  void call(std::vector<std::string> args, ReplyDone done);
  boost::asio::io_context& io_context() { return ioc_; }

  static int64_t now_ms();

 private:
  struct Events;
  void connect();
  void on_connected(redisAsyncContext* ac, int status);
  void on_disconnected(redisAsyncContext* ac, int status);
  void lost(std::string_view why);
  void schedule_reconnect();
  void heartbeat();
  void on_message(redisReply* reply);
  void on_servers_reply(redisReply* reply);
  void refresh_peer(const std::string& peer_hex);
  void sync_peer(std::string peer_hex);
  bool ready() const { return cmd_ && sub_ && cmd_up_ && sub_up_; }
  void command(std::vector<std::string> args);
  void drop_contexts();

  static void connect_cb(const redisAsyncContext* ac, int status);
  static void disconnect_cb(const redisAsyncContext* ac, int status);

  boost::asio::io_context& ioc_;
  const Config& cfg_;
  Logger& log_;
  std::string instance_;
  std::string channel_;
  Handlers handlers_;

  redisAsyncContext* cmd_ = nullptr;
  redisAsyncContext* sub_ = nullptr;
  bool cmd_up_ = false;
  bool sub_up_ = false;
  bool stopping_ = false;
  bool was_up_ = false;
  std::atomic<bool> up_{false};
  std::chrono::milliseconds backoff_{0};
  boost::asio::steady_timer reconnect_timer_;
  boost::asio::steady_timer heartbeat_timer_;
  boost::asio::steady_timer stop_timer_;
  std::unordered_set<std::string> peers_;  // identities registered here
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumafern::signaling
