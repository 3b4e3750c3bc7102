/*
 * Builds the ICE server list for one client, adding a TURN entry whose credential is derived from
 * the shared secret, so nothing has to be stored per client.
 */
#include "turn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include <fmt/format.h>

namespace lumafern::signaling {

TurnCredential turn_credential(std::string_view secret, std::string_view peer_hex,
                               int64_t expires_unix) {
  TurnCredential out;
  out.username = fmt::format("{}:{}", expires_unix, peer_hex);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(out.username.data()), out.username.size(), mac,
            &mac_len)) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  // Base64 turns each 3 bytes or part of them into 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL. The 20 bytes of SHA-1 need 28 + 1; the returned length leaves the NUL out, so
  // the resize drops it.
  std::string b64(4 * ((mac_len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(mac_len));
  b64.resize(static_cast<std::size_t>(n));
  out.credential = std::move(b64);
  return out;
}

Json ice_servers_for(const Config& cfg, std::string_view peer_hex, int64_t now_unix) {
  Json list = cfg.ice_servers;
  // Without both URLs and a secret the client gets just the configured list.
  if (cfg.turn_urls.empty() || cfg.turn_secret.empty()) return list;
  auto cred = turn_credential(cfg.turn_secret, peer_hex, now_unix + cfg.turn_ttl.count());
  Json urls = Json::array();
  for (const auto& u : cfg.turn_urls) urls.push_back(u);
  list.push_back(Json{{"urls", std::move(urls)},
                      {"username", std::move(cred.username)},
                      {"credential", std::move(cred.credential)}});
  return list;
}

}  // namespace lumafern::signaling
