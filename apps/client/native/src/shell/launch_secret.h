#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumafern::shell {

// The secrets that keep other local processes and web pages from driving the backend through
// the loopback server. The window is opened on a URL carrying a random one-time launch code;
// the server exchanges that code, once, for a random session token that the page then holds in
// an HttpOnly cookie. Both are 32 random bytes in hex, compared in constant time.
class LaunchSecret {
 public:
  LaunchSecret();

  const std::string& code() const { return code_; }

  // Exchanges the launch code for the session token. Only the first call with the right code
  // succeeds; every later call (right or wrong code) gets nullopt.
  std::optional<std::string> redeem(std::string_view code);

  // True when `token` is the session token (only after the code was redeemed).
  bool session_valid(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::string code_;
  std::string session_;
  bool redeemed_ = false;
};

// Compares two secrets without an early exit on the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

// 32 random bytes from the system's secure source, as 64 lower-case hex digits.
std::string random_token();

}  // namespace lumafern::shell
