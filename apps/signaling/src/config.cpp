/*
 * Turns environment variables and command-line flags into a Config, checking values as they are
 * read. One table of options drives the work: parse_command_line applies what it finds in the
 * environment first, then walks argv and applies the flags through the same functions, so a later
 * source overwrites an earlier one. Checks that need two settings at once, such as latitude with
 * longitude, wait until both sources have been read. Bad input ends in a ConfigError, except that
 * parse_redis_url answers nullopt and its caller throws. The help text is built from the same
 * table.
 */
#include "config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace lumafern::signaling {

namespace {

// One row of the option table. `apply` parses the text, checks it and writes the result into the
// given Config, or throws ConfigError. It can run several times for one Config (environment, then
// a flag, or a repeated flag), so it has to replace whatever an earlier run set.
struct Option {
  const char* flag;  // without the leading "--"
  const char* value_name;
  const char* help;
  std::function<void(Config&, const std::string&)> apply;
};

// "max-queue-bytes" becomes LUMAFERN_SIGNALING_MAX_QUEUE_BYTES. Dashes turn into underscores
// because shells do not accept them in variable names.
std::string env_name(std::string_view flag) {
  std::string name = "LUMAFERN_SIGNALING_";
  for (char c : flag) name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(c)));
  return name;
}

// Takes the whole text or nothing. from_chars skips no leading spaces and accepts no plus sign,
// and comparing `end` with the end of the text rejects trailing characters, as in "80x". A number
// too large for T, such as "70000" for a uint16_t, comes back as an error code instead of
// wrapping. Both bounds are inclusive.
template <class T>
T parse_number(const std::string& text, std::string_view what, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw ConfigError(fmt::format("invalid {}: {}", what, text));
  }
  return value;
}

// stod throws when there is no number or it is out of range; the empty catch lets those cases fall
// through to the same ConfigError as a failed check. For "1.5x" `used` is 3 while the size is 4,
// so it is refused. The isfinite test is needed because stod also reads "inf" and "nan".
double parse_double(const std::string& text, std::string_view what, double min, double max) {
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    if (used == text.size() && std::isfinite(v) && v >= min && v <= max) return v;
  } catch (const std::exception&) {
  }
  throw ConfigError(fmt::format("invalid {}: {}", what, text));
}

// Zero is refused, so a duration read here is at least 1 ms; the upper bound of 86,400,000 ms is
// one day.
std::chrono::milliseconds parse_ms(const std::string& text, std::string_view what) {
  return std::chrono::milliseconds(parse_number<int64_t>(text, what, 1, 86'400'000));
}

bool is_ws_url(std::string_view url) {
  auto rest = url.starts_with("ws://")    ? url.substr(5)
              : url.starts_with("wss://") ? url.substr(6)
                                          : std::string_view{};
  return !rest.empty() && rest.front() != '/' && url.size() <= 256;
}

// The `false` argument turns off parse exceptions: malformed text yields a discarded value, which
// is reported here with the file's path. An empty file ends up there as well.
Json read_json_file(const std::string& path, std::string_view what) {
  std::ifstream in(path);
  if (!in) throw ConfigError(fmt::format("cannot read {} file: {}", what, path));
  std::stringstream ss;
  ss << in.rdbuf();
  Json value = Json::parse(ss.str(), nullptr, false);
  if (value.is_discarded()) throw ConfigError(fmt::format("{} file is not JSON: {}", what, path));
  return value;
}

// Built on the first call and not changed afterwards, so the pointers find_option hands out stay
// valid. The order of the rows matters for the environment, which is applied from top to bottom;
// flags are applied in the order of argv.
const std::vector<Option>& options() {
  static const std::vector<Option> kOptions = {
      {"host", "ADDR", "listen address (default 127.0.0.1)",
       [](Config& c, const std::string& v) {
         if (v.empty()) throw ConfigError("invalid host: empty");
         c.host = v;
       }},
      {"port", "PORT", "listen port, 0 picks a free one (default 7730)",
       [](Config& c, const std::string& v) {
         c.port = parse_number<uint16_t>(v, "port", 0, 65535);
       }},
      {"public-url", "URL",
       "ws:// or wss:// URL clients use for this server (default ws://HOST:PORT)",
       [](Config& c, const std::string& v) {
         if (!is_ws_url(v)) throw ConfigError(fmt::format("invalid public url: {}", v));
         c.public_url = v;
       }},
      {"lat", "DEG", "latitude of this server in the network map",
       [](Config& c, const std::string& v) {
         // Whichever coordinate comes first creates the point, and the other then fills in its
         // half. Until both have been seen the missing one holds its default, which is why
         // parse_command_line insists on the pair.
         if (!c.geo) c.geo = GeoPoint{};
         c.geo->lat = parse_double(v, "latitude", -90, 90);
       }},
      {"lng", "DEG", "longitude of this server in the network map",
       [](Config& c, const std::string& v) {
         if (!c.geo) c.geo = GeoPoint{};
         c.geo->lng = parse_double(v, "longitude", -180, 180);
       }},
      {"ice-servers", "FILE", "JSON file with the ICE server list sent to clients",
       [](Config& c, const std::string& v) {
         c.ice_servers = parse_ice_servers(read_json_file(v, "ICE servers"));
       }},
      {"network", "FILE", "JSON file listing the other servers of the network",
       [](Config& c, const std::string& v) {
         c.network = parse_network(read_json_file(v, "network"));
       }},
      {"threads", "N", "worker threads (default: one per core)",
       [](Config& c, const std::string& v) {
         c.threads = parse_number<unsigned>(v, "threads", 1, 256);
       }},
      {"max-connections", "N", "most open client connections (default 16384)",
       [](Config& c, const std::string& v) {
         c.max_connections = parse_number<std::size_t>(v, "max connections", 1, 10'000'000);
       }},
      {"rate-limit", "N",
       "messages per second one connection may send, 0 for no limit (default 100)",
       [](Config& c, const std::string& v) {
         c.rate_limit = parse_double(v, "rate limit", 0, 1e9);
       }},
      {"rate-burst", "N", "messages one connection may send at once (default 1000)",
       [](Config& c, const std::string& v) {
         c.rate_burst = parse_double(v, "rate burst", 1, 1e9);
       }},
      {"max-queue-bytes", "N",
       "outgoing bytes queued for one connection before it is closed (default 1048576)",
       [](Config& c, const std::string& v) {
         // The range runs from 262144 bytes to 2^34, which is 16 GiB. The shift is done in
         // std::size_t because shifting a 32-bit int by 34 would be undefined.
         c.max_queue_bytes =
             parse_number<std::size_t>(v, "max queue bytes", 65536 * 4, std::size_t{1} << 34);
       }},
      {"handshake-timeout-ms", "MS",
       "time allowed for the HTTP request and WebSocket handshake (default 10000)",
       [](Config& c, const std::string& v) {
         c.handshake_timeout = parse_ms(v, "handshake timeout");
       }},
      {"registration-timeout-ms", "MS",
       "time allowed from connect to a verified registration (default 10000)",
       [](Config& c, const std::string& v) {
         c.registration_timeout = parse_ms(v, "registration timeout");
       }},
      {"ping-interval-ms", "MS", "interval of ping messages to registered clients (default 30000)",
       [](Config& c, const std::string& v) { c.ping_interval = parse_ms(v, "ping interval"); }},
      {"pong-timeout-ms", "MS", "time a client has to answer a ping (default 10000)",
       [](Config& c, const std::string& v) { c.pong_timeout = parse_ms(v, "pong timeout"); }},
      {"map-debounce-ms", "MS",
       "delay before a changed network map goes to everyone (default 1000)",
       [](Config& c, const std::string& v) { c.map_debounce = parse_ms(v, "map debounce"); }},
      {"redis", "URL",
       "redis://HOST:PORT of the Redis server shared with the other instances (default: none, "
       "this server runs alone)",
       [](Config& c, const std::string& v) {
         // Both parts are parsed before either field is written, so host and port change together
         // or not at all.
         auto hp = parse_redis_url(v);
         if (!hp) throw ConfigError(fmt::format("invalid redis url: {}", v));
         c.redis_host = hp->first;
         c.redis_port = hp->second;
       }},
      {"instance-id", "ID", "this instance's name in Redis (default: random)",
       [](Config& c, const std::string& v) {
         // The cast matters: isalnum has undefined behaviour for a negative char, which a byte
         // above 127 can be.
         bool ok = !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char ch) {
           return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
         });
         if (!ok) throw ConfigError(fmt::format("invalid instance id: {}", v));
         c.instance_id = v;
       }},
      {"presence-ttl-ms", "MS",
       "lifetime of a registration entry in Redis, refreshed every third of it (default 30000)",
       [](Config& c, const std::string& v) {
         c.presence_ttl = parse_ms(v, "presence ttl");
         // parse_ms alone would let through 1 ms. With refreshes at a third of the lifetime, the
         // floor of 300 ms keeps them at least 100 ms apart.
         if (c.presence_ttl < std::chrono::milliseconds(300)) {
           throw ConfigError(fmt::format("invalid presence ttl: {}", v));
         }
       }},
      {"mailbox-max-envelope-chars", "N",
       "largest envelope a client may deposit, in characters (default 40000)",
       [](Config& c, const std::string& v) {
         c.mailbox.max_envelope_chars =
             parse_number<std::size_t>(v, "mailbox envelope size", 256, 60000);
       }},
      {"mailbox-max-count", "N",
       "envelopes kept for one recipient at once; 0 turns the mailbox off (default 500)",
       [](Config& c, const std::string& v) {
         c.mailbox.max_count = parse_number<std::size_t>(v, "mailbox count", 0, 1'000'000);
       }},
      {"mailbox-max-bytes", "N", "bytes kept for one recipient at once (default 8388608)",
       [](Config& c, const std::string& v) {
         c.mailbox.max_bytes =
             parse_number<std::size_t>(v, "mailbox bytes", 1024, std::size_t{1} << 32);
       }},
      {"mailbox-sender-share", "PERCENT",
       "share of a recipient's count and bytes one sender may fill (default 25)",
       [](Config& c, const std::string& v) {
         c.mailbox.sender_share_percent = parse_number<unsigned>(v, "mailbox sender share", 1, 100);
       }},
      {"mailbox-deposit-rate", "N",
       "deposits one sender may make per minute; 0 disables the limit (default 120)",
       [](Config& c, const std::string& v) {
         c.mailbox.deposits_per_minute =
             parse_number<std::size_t>(v, "mailbox deposit rate", 0, 1'000'000);
       }},
      {"mailbox-retention-s", "S", "how long an envelope is kept (default 1209600, 14 days)",
       [](Config& c, const std::string& v) {
         c.mailbox.retention =
             std::chrono::seconds(parse_number<int64_t>(v, "mailbox retention", 1, 365 * 86400));
       }},
      {"turn-url", "URLS",
       "turn: or turns: URL of a TURN server using a shared secret, several separated by commas",
       [](Config& c, const std::string& v) {
         // A list given by flag replaces one from the environment instead of adding to it.
         c.turn_urls.clear();
         std::string_view rest = v;
         while (!rest.empty()) {
           auto comma = rest.find(',');
           std::string_view url = rest.substr(0, comma);
           // For "turn:a,turn:b" the first round takes "turn:a" and leaves "turn:b"; the second
           // finds no comma and empties `rest`, which ends the loop. A trailing comma is therefore
           // accepted, but two commas in a row produce an empty piece, which fails the prefix test
           // below.
           rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
           if (!(url.starts_with("turn:") || url.starts_with("turns:")) || url.size() > 256) {
             throw ConfigError(fmt::format("invalid turn url: {}", url));
           }
           c.turn_urls.emplace_back(url);
         }
         if (c.turn_urls.empty()) throw ConfigError("invalid turn url: empty");
       }},
      {"turn-secret", "SECRET",
       "the TURN server's shared secret (better given as LUMAFERN_SIGNALING_TURN_SECRET)",
       [](Config& c, const std::string& v) {
         if (v.empty()) throw ConfigError("invalid turn secret: empty");
         c.turn_secret = v;
       }},
      {"turn-secret-file", "FILE",
       "file holding the TURN server's shared secret (its first line); an empty file sets none",
       [](Config& c, const std::string& v) {
         std::ifstream in(v);
         if (!in) throw ConfigError(fmt::format("cannot read turn secret file: {}", v));
         std::string secret;
         std::getline(in, secret);
         // Trailing whitespace goes, including the carriage return of a file with Windows line
         // ends, which getline keeps. Leading spaces stay part of the secret.
         while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) {
           secret.pop_back();
         }
         // An empty first line leaves a secret set earlier in place. In the environment this row
         // comes after turn-secret, so a non-empty file wins over a secret given there.
         if (!secret.empty()) c.turn_secret = std::move(secret);
       }},
      {"turn-ttl-s", "S", "lifetime of the TURN credentials handed out (default 86400)",
       [](Config& c, const std::string& v) {
         c.turn_ttl = std::chrono::seconds(parse_number<int64_t>(v, "turn ttl", 60, 30 * 86400));
       }},
      {"log-level", "LEVEL", "debug, info, warn, error or off (default info)",
       [](Config& c, const std::string& v) {
         auto level = parse_log_level(v);
         if (!level) throw ConfigError(fmt::format("invalid log level: {}", v));
         c.log_level = *level;
       }},
  };
  return kOptions;
}

// Matches the full name, case included; abbreviations are not recognised. Returns null for an
// unknown flag, and the caller must test for that.
const Option* find_option(std::string_view flag) {
  for (const auto& o : options()) {
    if (flag == o.flag) return &o;
  }
  return nullptr;
}

}  // namespace

// Checks the shape only and returns the value unchanged, so additional keys in an entry are kept.
// An empty array is valid, while the first bad entry throws and nothing is returned.
Json parse_ice_servers(const Json& value) {
  if (!value.is_array()) throw ConfigError("ICE servers must be a JSON array");
  for (const auto& entry : value) {
    if (!entry.is_object()) throw ConfigError("ICE server entry must be an object");
    auto urls = entry.find("urls");
    bool urls_ok =
        urls != entry.end() && (urls->is_string() || (urls->is_array() && !urls->empty()));
    // A single non-string element makes the whole entry invalid. The empty array was already
    // refused above, since this loop would otherwise pass it.
    if (urls_ok && urls->is_array()) {
      for (const auto& u : *urls) urls_ok = urls_ok && u.is_string();
    }
    if (!urls_ok) throw ConfigError("ICE server entry needs `urls`: a string or array of strings");
    for (const char* key : {"username", "credential"}) {
      auto it = entry.find(key);
      if (it != entry.end() && !it->is_string()) {
        throw ConfigError(fmt::format("ICE server `{}` must be a string", key));
      }
    }
  }
  return value;
}

// Entries keep the order of the file, and duplicates are not merged.
std::vector<NetworkServer> parse_network(const Json& value) {
  if (!value.is_array()) throw ConfigError("network must be a JSON array");
  std::vector<NetworkServer> out;
  for (const auto& entry : value) {
    if (!entry.is_object()) throw ConfigError("network entry must be an object");
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string() || !is_ws_url(url->get<std::string>())) {
      throw ConfigError("network entry needs `url`: a ws:// or wss:// URL");
    }
    NetworkServer server{url->get<std::string>(), std::nullopt, std::nullopt};
    auto geo = entry.find("geo");
    // A null `geo` counts as absent, but a present one that parse_geo refuses is an error rather
    // than a server without a position. `version` is stricter: null is not a string and throws.
    if (geo != entry.end() && !geo->is_null()) {
      server.geo = parse_geo(*geo);
      if (!server.geo) throw ConfigError(fmt::format("invalid geo for {}", server.url));
    }
    auto version = entry.find("version");
    if (version != entry.end()) {
      if (!version->is_string()) throw ConfigError("network entry `version` must be a string");
      server.version = version->get<std::string>();
    }
    out.push_back(std::move(server));
  }
  return out;
}

// The two passes share cl.config, so flags overwrite what the environment set. The first error
// throws, and no partly filled result reaches the caller.
CommandLine parse_command_line(int argc, const char* const* argv,
                               const std::function<const char*(const char*)>& getenv) {
  CommandLine cl;
  bool saw_lat = false;
  bool saw_lng = false;
  for (const auto& o : options()) {
    // A variable that is set but empty counts as not set, so it does not reach `apply`.
    if (const char* v = getenv(env_name(o.flag).c_str()); v && *v) {
      o.apply(cl.config, v);
      saw_lat |= std::string_view(o.flag) == "lat";
      saw_lng |= std::string_view(o.flag) == "lng";
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a bad argument elsewhere on the line still throws.
      cl.help = true;
      continue;
    }
    if (arg == "--version") {
      cl.version = true;
      continue;
    }
    if (!arg.starts_with("--")) throw ConfigError(fmt::format("unexpected argument: {}", arg));
    std::string_view name = arg.substr(2);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    const Option* o = find_option(name);
    if (!o) throw ConfigError(fmt::format("unknown option: --{}", name));
    if (!has_value) {
      if (i + 1 >= argc) throw ConfigError(fmt::format("missing value for --{}", name));
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // "--".
      value = argv[++i];
    }
    o->apply(cl.config, value);
    saw_lat |= name == "lat";
    saw_lng |= name == "lng";
  }
  // The flags collect both passes, so a latitude from the environment may be paired with a
  // longitude from the command line.
  if (saw_lat != saw_lng) throw ConfigError("--lat and --lng must be given together");
  // Looks at the final values, not at which options were used, so a secret file that turned out
  // empty is caught here when URLs are configured.
  if (cl.config.turn_urls.empty() != cl.config.turn_secret.empty()) {
    throw ConfigError("--turn-url and --turn-secret must be given together");
  }
  return cl;
}

std::optional<std::pair<std::string, uint16_t>> parse_redis_url(std::string_view url) {
  if (!url.starts_with("redis://")) return std::nullopt;
  std::string_view rest = url.substr(8);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    // Only database 0 can be named; "/1" makes the URL malformed instead of being ignored. User
    // information before an '@' is refused in the same way below.
    if (rest.substr(slash) != "/" && rest.substr(slash) != "/0") return std::nullopt;
    rest = rest.substr(0, slash);
  }
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = rest;
  uint16_t port = 6379;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    auto digits = rest.substr(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    port = static_cast<uint16_t>(value);
  }
  // 253 characters is the longest DNS name in text form.
  if (host.empty() || host.size() > 253) return std::nullopt;
  return std::make_pair(std::string(host), port);
}

// Lists the options in table order; --help and --version are added by hand because they take no
// value and are not in the table.
std::string usage_text() {
  std::string text =
      "Usage: lumafern-signaling [OPTIONS]\n\n"
      "Every option can also be set in the environment as LUMAFERN_SIGNALING_<NAME>\n"
      "(for example LUMAFERN_SIGNALING_PORT); flags win over the environment.\n\n";
  for (const auto& o : options()) {
    text += fmt::format("  --{} {}\n      {}\n", o.flag, o.value_name, o.help);
  }
  text += "  --help\n  --version\n";
  return text;
}

}  // namespace lumafern::signaling
