#pragma once

// The devices registered on this server: every connection of an identity, by PeerId.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <sodium.h>

#include "protocol.h"

namespace lumafern::signaling {

// Peer ids are chosen by clients, so the table is keyed with a secret-keyed hash.
struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept {
    static const auto secret = [] {
      std::array<unsigned char, crypto_shorthash_KEYBYTES> s{};
      randombytes_buf(s.data(), s.size());
      return s;
    }();
    uint64_t h = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&h), k.data(), k.size(), secret.data());
    return static_cast<std::size_t>(h);
  }
};

class Connection;

class Registry {
 public:
  struct AddResult {
    std::vector<std::shared_ptr<Connection>> replaced;  // same identity and device
    bool new_peer = false;
  };
  AddResult add(const std::shared_ptr<Connection>& c);
  // True when this was the identity's last connection.
  bool remove(const Connection* c);
  // Calls f(Connection&) for every connection of the identity; returns how many calls
  // returned true.
  template <class F>
  std::size_t for_each(const PeerKey& key, F&& f) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return 0;
    std::size_t n = 0;
    for (const auto& c : it->second) n += f(*c) ? 1 : 0;
    return n;
  }
  std::size_t peers() const { return peers_.load(std::memory_order_relaxed); }
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  void clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<PeerKey, std::vector<std::shared_ptr<Connection>>, PeerKeyHash> map_;
  std::atomic<std::size_t> peers_{0};
  std::atomic<std::size_t> connections_{0};
};

}  // namespace lumafern::signaling
