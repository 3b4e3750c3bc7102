#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// HTTP(S) GET for the updater (Boost.Beast over OpenSSL). HTTPS is required, with the server's
// certificate checked against the system's trust store; plain HTTP is allowed only for a
// loopback host. Redirects are followed (at most 5), each target checked the same way.
namespace lumafern::shell::http {

struct Url {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 address
  std::string port;
  std::string target;  // path and query, at least "/"
};
// Parses an http:// or https:// URL. Throws CommandError "invalid update URL: {}".
Url parse_url(std::string_view url);
bool is_loopback_host(std::string_view host);
// Throws CommandError when the URL is not HTTPS and not on a loopback host.
void require_secure(std::string_view url);

// The body of a 200 answer, at most `limit` bytes. Throws CommandError.
std::string get(const std::string& url, std::uint64_t limit);

// Writes the body of a 200 answer to `file`, calling `progress` as bytes arrive (the total is 0
// until the end when the server announced no length; the last call then has received == total).
// Throws CommandError.
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;
void download(const std::string& url, const std::filesystem::path& file, std::uint64_t limit,
              const Progress& progress);

}  // namespace lumafern::shell::http
