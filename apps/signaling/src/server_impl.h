#pragma once

// The state of one server shared by its connections: configuration, workers, the registry and
// the network map.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "mailbox.h"
#include "redis_link.h"
#include "registry.h"
#include "server.h"
#include "server_metrics.h"
#include "session.h"

namespace lumafern::signaling {

struct Server::Impl {
  Impl(Config c, Logger& l) : cfg(std::move(c)), log(l) {}

  void start();
  void stop();
  void do_accept();
  void on_accept(error_code ec, tcp::socket socket, Worker& w);
  void schedule_tick(Worker& w);
  void create_connection(Worker& w, tcp::socket socket, SocketSlot slot, uint64_t id,
                         std::string remote, std::string initial);
  // The set of registered identities changed: everyone gets a new map after the debounce.
  void peer_set_changed();
  void broadcast_map();
  std::shared_ptr<const std::string> servers_json();
  std::size_t node_count();
  // Frames for identities held by other instances (several instances sharing Redis).
  void start_redis();
  // GET /metrics: the Prometheus text.
  std::string metrics_text() const { return metrics.registry.render(); }
  // The memory store, or the Redis store when the link is up (mailbox_relay.cpp).
  std::unique_ptr<Mailbox> make_mailbox();

  Config cfg;
  Logger& log;
  ServerMetrics metrics;
  Clock::time_point started_at{};
  std::vector<std::unique_ptr<Worker>> workers;
  // Declared after the workers: destroyed before the io_contexts they use.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::optional<asio::steady_timer> map_timer;
  Registry registry;
  // Declared after the workers: destroyed before worker 0's io_context, which it runs on.
  std::unique_ptr<RedisLink> redis;
  // Envelopes for offline identities: in memory, or in Redis with --redis (after the link,
  // which it uses).
  std::unique_ptr<Mailbox> mailbox;

  uint16_t bound_port = 0;
  std::string public_url;
  std::string other_servers_json;  // entries after our own, comma separated
  std::size_t other_server_count = 0;
  Frame ice_frame;
  Frame ping_frame;
  Clock::duration tick_period{};

  std::atomic<std::size_t> open_sockets{0};
  std::atomic<uint64_t> next_id{1};
  std::size_t next_worker = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  Clock::time_point last_full_warning{};

  std::mutex map_mu;
  bool map_pending = false;
  std::shared_ptr<const std::string> servers_cache;
  std::string remote_servers_json;  // the other instances sharing Redis, comma separated
  std::size_t remote_server_count = 0;
  std::size_t servers_cache_peers = SIZE_MAX;
};

}  // namespace lumafern::signaling
