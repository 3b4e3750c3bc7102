// The network map: this server's entry and the other servers of the network, sent to every
// registered client when the set of identities changes.

#include <mutex>

#include "server_impl.h"

namespace lumafern::signaling {

std::shared_ptr<const std::string> Server::Impl::servers_json() {
  std::lock_guard lock(map_mu);
  std::size_t peers = registry.peers();
  if (!servers_cache || servers_cache_peers != peers) {
    Json self{{"url", public_url},
              {"peerCount", peers},
              {"geo", geo_json(cfg.geo)},
              {"version", LUMAFERN_SIGNALING_VERSION}};
    std::string text = "[" + self.dump();
    if (!remote_servers_json.empty()) text += "," + remote_servers_json;
    if (!other_servers_json.empty()) text += "," + other_servers_json;
    text += "]";
    servers_cache = std::make_shared<const std::string>(std::move(text));
    servers_cache_peers = peers;
  }
  return servers_cache;
}

std::size_t Server::Impl::node_count() {
  std::lock_guard lock(map_mu);
  return 1 + remote_server_count + other_server_count;
}

void Server::Impl::peer_set_changed() {
  {
    std::lock_guard lock(map_mu);
    if (map_pending || stopping) return;
    map_pending = true;
  }
  asio::post(workers[0]->ioc, [this] {
    map_timer->expires_after(cfg.map_debounce);
    map_timer->async_wait([this](error_code ec) {
      if (!ec) broadcast_map();
    });
  });
}

void Server::Impl::broadcast_map() {
  {
    std::lock_guard lock(map_mu);
    map_pending = false;
  }
  auto servers = servers_json();
  for (auto& w : workers) {
    asio::post(w->ioc, [w = w.get(), servers] {
      auto sessions = w->sessions;  // a send may close a session
      for (auto& s : sessions) s->on_map_changed(servers);
    });
  }
}

}  // namespace lumafern::signaling
