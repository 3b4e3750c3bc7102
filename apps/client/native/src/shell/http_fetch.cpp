/*
 * Fetches a URL with one blocking GET per hop and hands the body over as a string or a file. get()
 * and download() give fetch() a body type and two callbacks; fetch() checks the URL, runs a
 * request through run_once() and then finishes, fails or moves on to the redirect target.
 * fetch_once() opens a new connection for each hop and adds TLS if the scheme asks for it, and
 * exchange() speaks HTTP over either kind of stream. step() drives the asynchronous operations, so
 * callers see plain blocking calls.
 */
#include "shell/http_fetch.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>

#include "app/config.h"
#include "app/errors.h"

namespace lumafern::shell::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The longest any one step (resolve, connect, handshake, a read) may take.
constexpr auto kStepTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 5;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

[[noreturn]] void invalid(std::string_view url) {
  fail("invalid update URL: {}", url);
}

// What one request came to: a body was read (status 200), a redirect, or another status.
struct Outcome {
  unsigned status = 0;
  // Stays empty unless the status is a redirect that named a target; fetch() relies on this to
  // tell a redirect from a failure.
  std::string location;
};

// Runs the asynchronous operation that `start` begins on `ioc` until it completes, and throws
// its error. The stream's expiry turns a step that takes too long into a timeout error. (Plain
// completion handlers: Boost 1.74 offers no coroutines to Clang with libstdc++.)
template <class Start>
void step(asio::io_context& ioc, Start&& start) {
  beast::error_code error;
  start([&error](beast::error_code ec, auto&&...) { error = ec; });
  // run() leaves the context stopped once it is out of work. Without restart() the next step would
  // return at once with the error still clear and pass for a success.
  ioc.restart();
  ioc.run();
  if (error) throw boost::system::system_error(error);
}

template <class Stream, class Body>
void exchange(asio::io_context& ioc, Stream& stream, const Url& url,
              bhttp::response_parser<Body>& parser, const std::function<void()>& open_body,
              const Progress* progress, Outcome& out) {
  auto& socket = beast::get_lowest_layer(stream);
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, url.target, 11};
  // The Host header names the port only when it is not the scheme's default, and an IPv6 address
  // gets its brackets back: ::1 with port 8080 over http gives [::1]:8080, with port 80 just
  // [::1]. Comparing strings works because parse_url() stores ports without leading zeros.
  bool default_port = url.port == (url.tls ? "443" : "80");
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  request.set(bhttp::field::host, default_port ? host : host + ":" + url.port);
  request.set(bhttp::field::user_agent, fmt::format("lumafern/{}", config::kVersion));
  request.set(bhttp::field::accept, "*/*");
  socket.expires_after(kStepTimeout);
  step(ioc, [&](auto done) { bhttp::async_write(stream, request, done); });

  beast::flat_buffer buffer;
  socket.expires_after(kStepTimeout);
  step(ioc, [&](auto done) { bhttp::async_read_header(stream, buffer, parser, done); });
  out.status = parser.get().result_int();
  if (out.status == 301 || out.status == 302 || out.status == 303 || out.status == 307 ||
      out.status == 308) {
    out.location = std::string(parser.get()[bhttp::field::location]);
    return;
  }
  if (out.status != 200) return;
  // Reached only for a 200 whose header is complete, so the body of a redirect or an error answer
  // never goes into the caller's file.
  open_body();
  std::uint64_t total = parser.content_length().value_or(0);
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    // Renewed for each read, so the deadline limits a stall and not the length of the whole
    // download.
    socket.expires_after(kStepTimeout);
    std::size_t got = 0;
    step(ioc, [&](auto done) {
      bhttp::async_read_some(stream, buffer, parser,
                             [&got, done](beast::error_code ec, std::size_t n) mutable {
                               got = n;
                               done(ec);
                             });
    });
    received += got;
    // The sum of the reads is capped at the announced length, so a progress report never exceeds
    // its total.
    if (progress && *progress) (*progress)(total ? std::min(received, total) : received, total);
  }
  // Without a length announced, the end is known now: the last report names the total.
  if (progress && *progress && total == 0) (*progress)(received, received);
}

template <class Body>
void fetch_once(const Url& url, bhttp::response_parser<Body>& parser,
                const std::function<void()>& open_body, const Progress* progress, Outcome& out) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream socket(ioc);
  tcp::resolver::results_type endpoints;
  step(ioc, [&](auto done) {
    resolver.async_resolve(
        url.host, url.port,
        [&endpoints, done](beast::error_code ec, tcp::resolver::results_type results) mutable {
          endpoints = std::move(results);
          done(ec);
        });
  });
  socket.expires_after(kStepTimeout);
  step(ioc, [&](auto done) { socket.async_connect(endpoints, done); });
  if (!url.tls) {
    exchange(ioc, socket, url, parser, open_body, progress, out);
    beast::error_code ignored;
    socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), context);
  // SNI carries host names only, so it is set just when the host does not parse as an IP address.
  // The verification callback is set for both, and both settings must precede the handshake that
  // uses them.
  boost::system::error_code not_an_address;
  asio::ip::make_address(url.host, not_an_address);
  if (not_an_address && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    fail("cannot set the TLS server name {}", url.host);
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  beast::get_lowest_layer(stream).expires_after(kStepTimeout);
  step(ioc, [&](auto done) { stream.async_handshake(asio::ssl::stream_base::client, done); });
  exchange(ioc, stream, url, parser, open_body, progress, out);
  // The body is complete; a server that cuts the connection instead of closing TLS politely
  // changes nothing.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  try {
    step(ioc, [&](auto done) { stream.async_shutdown(done); });
  } catch (const boost::system::system_error&) {
  }
}

// Runs one request. Throws CommandError prefixed with `what`.
template <class Body>
Outcome run_once(const Url& url, bhttp::response_parser<Body>& parser,
                 const std::function<void()>& open_body, const Progress* progress,
                 std::string_view what) {
  Outcome out;
  try {
    fetch_once(url, parser, open_body, progress, out);
  } catch (const CommandError&) {
    // Already worded for the user, for instance by the open_body callback of download(), so it
    // gets no second prefix.
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == bhttp::error::body_limit) fail("{}: the answer is too large", what);
    if (e.code() == beast::error::timeout) fail("{}: the release server did not answer", what);
    fail("{}: {}", what, e.code().message());
  }
  return out;
}

// Follows redirects from `url`. `open_body` prepares a parser's body when a 200 answer's body
// is about to be read; `done` takes the parser of that answer once the body is complete.
template <class Body>
void fetch(const std::string& url, std::uint64_t limit,
           const std::function<void(bhttp::response_parser<Body>&)>& open_body,
           const std::function<void(bhttp::response_parser<Body>&)>& done, const Progress* progress,
           std::string_view what) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    // Checked on every hop before a connection is made, so a redirect cannot lead from HTTPS to
    // plain HTTP on a remote host.
    require_secure(current);
    Url u = parse_url(current);
    bhttp::response_parser<Body> parser;
    parser.body_limit(limit);
    Outcome out = run_once(
        u, parser, [&] { open_body(parser); }, progress, what);
    if (out.status == 200) {
      done(parser);
      return;
    }
    if (out.location.empty()) fail("{}: the release server answered {}", what, out.status);
    // hop counts the redirects already followed. At 5 the sixth request has been answered, and one
    // more redirect ends the fetch.
    if (hop == kMaxRedirects) fail("{}: too many redirects", what);
    // A target such as /v2/file keeps the scheme, host and port of the current URL. Anything else
    // must be an absolute URL: parse_url() refuses //host/file or a bare file name on the next
    // hop.
    if (out.location.starts_with("/") && !out.location.starts_with("//")) {
      std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
      current = fmt::format("{}://{}:{}{}", u.tls ? "https" : "http", host, u.port, out.location);
    } else {
      current = out.location;
    }
  }
}

}  // namespace

// Cuts off the scheme, then splits the rest at the first slash, question mark or hash. After an
// https scheme, host:0443?x=1#top gives port 443 and target /?x=1; the fragment is dropped because
// it is not part of a request.
Url parse_url(std::string_view url) {
  Url out;
  std::string_view rest;
  if (starts_with_nocase(url, "https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (starts_with_nocase(url, "http://")) {
    rest = url.substr(7);
  } else {
    invalid(url);
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  if (authority.empty() || authority.find('@') != std::string_view::npos) invalid(url);
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) invalid(url);
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') invalid(url);
      port = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets ends up refused: ::1 leaves the host empty, and fe80::1
    // leaves :1 as the port, which is not all digits.
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) invalid(url);
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    // With at most five characters, all digits, stoi can neither throw nor overflow; 99999 passes
    // here and fails the range check. Converting back drops leading zeros, so 00443 becomes 443.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      invalid(url);
    int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) invalid(url);
    out.port = std::to_string(number);
  }
  return out;
}

// Decided from the text alone, without a DNS lookup: localhost in any letter case, or a loopback
// address literal such as ::1. The host must come without brackets, as parse_url() delivers it.
// Any other name gives false, wherever it points.
bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(h, ec);
  return !ec && address.is_loopback();
}

void require_secure(std::string_view url) {
  Url u = parse_url(url);
  if (!u.tls && !is_loopback_host(u.host))
    fail("insecure update URL refused (HTTPS is required): {}", url);
}

std::string get(const std::string& url, std::uint64_t limit) {
  using Parser = bhttp::response_parser<bhttp::string_body>;
  std::string body;
  fetch<bhttp::string_body>(
      url, limit, [](Parser&) {}, [&body](Parser& p) { body = std::move(p.get().body()); }, nullptr,
      "failed to fetch the release manifest");
  return body;
}

// The file is opened only when the body of a 200 answer is about to be read, so a redirect or
// error status leaves an existing file as it was. Opening truncates it, and a later failure leaves
// the part written so far; it is complete only when this returns normally.
void download(const std::string& url, const std::filesystem::path& file, std::uint64_t limit,
              const Progress& progress) {
  using Parser = bhttp::response_parser<bhttp::file_body>;
  constexpr std::string_view what = "failed to download the update";
  fetch<bhttp::file_body>(
      url, limit,
      [&](Parser& p) {
        beast::error_code ec;
        p.get().body().open(file.c_str(), beast::file_mode::write, ec);
        if (ec) fail("{}: cannot write {}: {}", what, file.string(), ec.message());
      },
      [](Parser& p) { p.get().body().close(); }, &progress, what);
}

}  // namespace lumafern::shell::http
