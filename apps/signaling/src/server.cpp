/*
 * Runs the server as a set of workers, each with one thread and its own io_context. Worker 0 also
 * owns the acceptor and its timers; each accepted socket is bound to a worker chosen in turn and
 * then handled on that worker's thread, so session lists need no lock. A self-renewing timer per
 * worker drives the sessions' timeouts. start() has to finish its setup before the threads run,
 * and stop() posts the shutdown to each worker and joins it before shared state is cleared.
 */
#include "server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "connection.h"
#include "http_session.h"
#include "protocol.h"
#include "server_impl.h"

namespace lumafern::signaling {

// Adds the connection to the worker before starting it, so that it already has its slot index,
// which Worker::remove needs, and is reached by ticks and shutdown.
void Server::Impl::create_connection(Worker& w, tcp::socket socket, SocketSlot slot, uint64_t id,
                                     std::string remote, std::string initial) {
  auto c = std::make_shared<Connection>(*this, w, std::move(socket), std::move(slot), id,
                                        std::move(remote));
  w.add(c);
  c->start(std::move(initial));
}

// The timer fires once per wait, so each pass arms the next one. The chain ends when stop()
// cancels the timer or sets `stopping`.
void Server::Impl::schedule_tick(Worker& w) {
  w.ticker.expires_after(tick_period);
  w.ticker.async_wait([this, &w](error_code ec) {
    if (ec || stopping) return;
    auto now = Clock::now();
    // Backwards: a session that closes is replaced in its slot by one already visited.
    for (std::size_t i = w.sessions.size(); i-- > 0;) {
      // One tick may remove several sessions, leaving the index past the end of the shortened
      // list.
      if (i >= w.sessions.size()) continue;
      // A copy of the pointer, not a reference: the session may remove itself from the list during
      // its tick.
      auto s = w.sessions[i];
      s->tick(now);
    }
    schedule_tick(w);
  });
}

// Keeps one accept outstanding. The socket is created on the chosen worker's io_context, while the
// handler runs on worker 0, the acceptor's. With 4 workers the fifth call wraps round to worker 0.
// `next_worker` needs no atomic: it is used in start() before the threads exist, then only on
// worker 0.
void Server::Impl::do_accept() {
  Worker& w = *workers[next_worker++ % workers.size()];
  acceptor->async_accept(w.ioc, [this, &w](error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket), w);
  });
}

// Every path except shutdown has to lead to another do_accept(), directly or through the retry
// timer, or the server would stop taking connections.
void Server::Impl::on_accept(error_code ec, tcp::socket socket, Worker& w) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    log.warn("accept-failed", {{"error", ec.message()}});
    // Out of descriptors or memory: pause instead of spinning on the same failure.
    accept_retry->expires_after(std::chrono::milliseconds(100));
    accept_retry->async_wait([this](error_code e) {
      if (!e && !stopping) do_accept();
    });
    return;
  }
  if (open_sockets.load(std::memory_order_relaxed) >= cfg.max_connections) {
    error_code ignored;
    socket.close(ignored);
    auto now = Clock::now();
    // At most one warning a second, so a flood of refused sockets does not flood the log; the
    // metric still counts each one.
    if (now - last_full_warning > std::chrono::seconds(1)) {
      last_full_warning = now;
      log.warn("connection-refused", {{"reason", "max connections"}, {"max", cfg.max_connections}});
    }
    metrics.refusals.inc(Refusal::max_connections);
    do_accept();
    return;
  }
  // Counted from here, so sockets still queued for their worker already weigh on the limit.
  SocketSlot slot(open_sockets);
  uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  // The session must live on its worker's thread, hence the post. If the server is stopping, the
  // handler returns and its captures close the socket and give the slot back.
  asio::post(w.ioc, [this, &w, socket = std::move(socket), slot = std::move(slot), id]() mutable {
    if (stopping) return;
    start_http_session(*this, w, std::move(socket), std::move(slot), id);
  });
  do_accept();
}

void Server::Impl::start() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  // hardware_concurrency() may return 0 when the count is unknown; at least one worker is needed,
  // as worker 0 accepts.
  unsigned n = cfg.threads ? cfg.threads : std::max(1u, std::thread::hardware_concurrency());

  // Every connection needs a descriptor: take the hard limit and keep within it.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      // Read back, because raising the limit may have failed and the check below needs the value
      // in force.
      getrlimit(RLIMIT_NOFILE, &rl);
    }
    // Keeps 64 descriptors for everything other than client sockets: a limit of 1024 lowers a
    // larger setting to 960. The test for more than 64 also keeps the unsigned subtraction from
    // wrapping.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 64 &&
        cfg.max_connections > rl.rlim_cur - 64) {
      log.warn("max-connections-lowered",
               {{"requested", cfg.max_connections}, {"fdLimit", rl.rlim_cur}});
      cfg.max_connections = rl.rlim_cur - 64;
    }
  }

  for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(i));
  auto& ioc0 = workers[0]->ioc;
  tcp::resolver resolver(ioc0);
  auto endpoints = resolver.resolve(cfg.host, std::to_string(cfg.port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive);
  tcp::endpoint ep = endpoints.begin()->endpoint();
  acceptor.emplace(ioc0);
  acceptor->open(ep.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen(asio::socket_base::max_listen_connections);
  // Read back from the socket, since a configured port of 0 lets the system pick one.
  bound_port = acceptor->local_endpoint().port();
  accept_retry.emplace(ioc0);
  map_timer.emplace(ioc0);

  if (cfg.public_url.empty()) {
    auto addr = ep.address();
    // An IPv6 address needs brackets in a URL to keep its colons apart from the port's.
    public_url = addr.is_v6() ? fmt::format("ws://[{}]:{}", addr.to_string(), bound_port)
                              : fmt::format("ws://{}:{}", addr.to_string(), bound_port);
  } else {
    public_url = cfg.public_url;
  }

  // Other servers: as many as fit in one map frame next to our own entry.
  const std::size_t budget = cfg.max_message_chars - kOwnEntryReserve;
  for (const auto& s : cfg.network) {
    Json entry{{"url", s.url}, {"peerCount", 0}, {"geo", geo_json(s.geo)}};
    if (s.version) entry["version"] = *s.version;
    // Invalid UTF-8 in the configuration is replaced instead of making dump() throw.
    std::string text = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The extra 1 in the count is our own entry: a maximum of 10 leaves room for nine others. The
    // extra 1 in the length is the comma. The new text is measured in bytes, which is never less
    // than its UTF-16 length, so the estimate errs on the large side.
    if (other_server_count + 1 >= kMaxMapEntries ||
        utf16_length(other_servers_json) + text.size() + 1 > budget) {
      log.warn("network-truncated",
               {{"listed", other_server_count}, {"given", cfg.network.size()}});
      // Stops at the first entry that does not fit; later ones are not tried, even if shorter.
      break;
    }
    if (!other_servers_json.empty()) other_servers_json += ",";
    other_servers_json += text;
    ++other_server_count;
  }
  std::string ice_text = frames::ice_servers(cfg.ice_servers);
  if (utf16_length(ice_text) > cfg.max_message_chars) {
    throw std::runtime_error("the ICE server list does not fit in one message");
  }
  ice_frame = text_frame(ice_text);
  ping_frame = text_frame(frames::ping());

  auto shortest = std::min(
      {cfg.ping_interval, cfg.pong_timeout, cfg.registration_timeout, cfg.handshake_timeout});
  // A quarter of the shortest limit, so a timeout is noticed soon after it passes. For 20 s the
  // quarter is 5 s, cut to 500 ms; for 8 ms it is 2 ms, raised to 5 ms.
  tick_period = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5),
                                            std::chrono::milliseconds(500));

  started_at = Clock::now();
  metrics.connections.read_with([this] { return static_cast<double>(open_sockets.load()); });
  metrics.registered_connections.read_with(
      [this] { return static_cast<double>(registry.connections()); });
  metrics.identities.read_with([this] { return static_cast<double>(registry.peers()); });
  metrics.nodes.read_with([this] { return static_cast<double>(node_count()); });
  metrics.uptime.read_with([this] {
    return std::chrono::duration_cast<std::chrono::duration<double>>(Clock::now() - started_at)
        .count();
  });
  if (!cfg.redis_host.empty()) {
    start_redis();
    metrics.redis_up.read_with([this] { return redis->up() ? 1.0 : 0.0; });
  }
  // Made after the Redis link, which it may use, and before the first accept.
  mailbox = make_mailbox();
  do_accept();
  for (auto& w : workers) {
    schedule_tick(*w);
    // Keeps run() from returning while the worker has nothing to do; stop() drops it.
    w->work.emplace(w->ioc.get_executor());
    w->thread = std::thread([w = w.get()] { w->ioc.run(); });
  }
  started = true;
  log.info("listening", {{"host", cfg.host},
                         {"port", bound_port},
                         {"url", public_url},
                         {"threads", n},
                         {"maxConnections", cfg.max_connections},
                         {"version", LUMAFERN_SIGNALING_VERSION}});
}

// Only the first call after a completed start() does the work. It joins the workers, so it must
// not be called from one of their threads.
void Server::Impl::stop() {
  if (!started || stopping.exchange(true)) return;
  for (auto& w : workers) {
    asio::post(w->ioc, [this, w = w.get()] {
      if (w->index == 0) {
        error_code ec;
        acceptor->close(ec);
        accept_retry->cancel();
        map_timer->cancel();
      }
      w->ticker.cancel();
      // Iterates over a copy, since a session that shuts down may remove itself from the worker's
      // list.
      auto sessions = w->sessions;
      for (auto& s : sessions) s->shutdown();
    });
    if (w->index == 0 && mailbox) mailbox->stop();
    if (w->index == 0 && redis) redis->stop();
    // Without the guard, run() returns once the remaining handlers are done, which is what the
    // join waits for.
    w->work.reset();
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // No worker thread is left, so the registry and the session lists can be emptied from here.
  registry.clear();
  for (auto& w : workers) w->sessions.clear();
  log.info("stopped");
}

Server::Server(Config config, Logger& log)
    : impl_(std::make_unique<Impl>(std::move(config), log)) {}

Server::~Server() {
  stop();
  // Sockets and timers before the io_contexts they belong to.
  impl_->acceptor.reset();
  impl_->accept_retry.reset();
  impl_->map_timer.reset();
  impl_->mailbox.reset();
  impl_->redis.reset();
}

void Server::start() {
  impl_->start();
}
void Server::stop() {
  impl_->stop();
}
uint16_t Server::port() const {
  return impl_->bound_port;
}
const std::string& Server::public_url() const {
  return impl_->public_url;
}

// Three separate reads, not one snapshot: while the server runs, the numbers may be from slightly
// different moments.
ServerStats Server::stats() const {
  return ServerStats{impl_->open_sockets.load(), impl_->registry.connections(),
                     impl_->registry.peers()};
}

}  // namespace lumafern::signaling
