/*
 * Draws two independent random tokens at construction and lets the first unlock the second:
 * session_valid() refuses even the right session token until redeem() has succeeded.
 */
#include "shell/launch_secret.h"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace lumafern::shell {

std::string random_token() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // One character more than the 64 digits, because sodium_bin2hex also writes a terminating NUL,
  // which pop_back() removes.
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  sodium_memzero(bytes.data(), bytes.size());
  return hex;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The lengths of the secrets are fixed and public; only their content must not leak.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

LaunchSecret::LaunchSecret() : code_(random_token()), session_(random_token()) {}

std::optional<std::string> LaunchSecret::redeem(std::string_view code) {
  std::lock_guard lock(mutex_);
  // Test and change happen under one lock, so two simultaneous calls cannot both succeed. A wrong
  // code does not use up the launch code.
  if (redeemed_ || !constant_time_equal(code, code_)) return std::nullopt;
  redeemed_ = true;
  return session_;
}

bool LaunchSecret::session_valid(std::string_view token) const {
  std::lock_guard lock(mutex_);
  return redeemed_ && constant_time_equal(token, session_);
}

}  // namespace lumafern::shell
