#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "app/errors.h"

namespace lumafern {

// The text a poisoned lock reports to every later user.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// Thrown when a lock cannot be taken; callers wrap its text in their own message.
class LockError : public std::runtime_error {
 public:
  LockError() : std::runtime_error(kPoisonedLockText) {}
};

// An exclusive lock around a value that becomes unusable after a holder fails abnormally
// (throws anything other than a CommandError). Ordinary command errors pass through and
// leave the lock usable.
template <typename T>
class PoisonLock {
 public:
  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}

  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Runs fn(T&) under the lock. Throws LockError when the lock is poisoned.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard guard(mutex_);
    if (poisoned_.load()) throw LockError();
    try {
      return std::forward<Fn>(fn)(value_);
    } catch (const CommandError&) {
      throw;
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace lumafern
