/*
 * Changes the table of connections per identity and its two counters under one exclusive lock, so
 * that a single caller learns that an identity gained its first connection or lost its last.
 */
#include "registry.h"

#include <algorithm>

#include <sodium.h>

#include "connection.h"

namespace lumafern::signaling {

Registry::AddResult Registry::add(const std::shared_ptr<Connection>& c) {
  std::unique_lock lock(mu_);
  AddResult result;
  auto& list = map_[c->peer_key()];
  result.new_peer = list.empty();
  for (auto it = list.begin(); it != list.end();) {
    // A device that registers again displaces its older connection: the total goes up by 1 and
    // down by 1, and new_peer stays false.
    if ((*it)->device_id() == c->device_id()) {
      result.replaced.push_back(*it);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  list.push_back(c);
  connections_.fetch_add(1, std::memory_order_relaxed);
  connections_.fetch_sub(result.replaced.size(), std::memory_order_relaxed);
  if (result.new_peer) peers_.fetch_add(1, std::memory_order_relaxed);
  return result;
}

bool Registry::remove(const Connection* c) {
  std::unique_lock lock(mu_);
  auto it = map_.find(c->peer_key());
  if (it == map_.end()) return false;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [c](const auto& p) { return p.get() == c; });
  // A connection that add() has displaced is no longer listed, so its late removal changes no
  // counter.
  if (pos == list.end()) return false;
  list.erase(pos);
  connections_.fetch_sub(1, std::memory_order_relaxed);
  if (!list.empty()) return false;
  map_.erase(it);
  peers_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

}  // namespace lumafern::signaling
