/*
 * Serves the app's pages and its command bridge on a loopback port. start() binds the socket and
 * runs one I/O thread, on which the sessions, their queues and the list of live connections are
 * touched without locks. An accepted socket becomes an HttpSession, which answers through
 * respond() or, for an admitted upgrade to /bridge, hands the socket to a BridgeSession. That
 * session passes each request to `post`, and the job sends its answer back to the I/O thread for
 * writing. A page gets in by trading the launch code for a session cookie, which the bridge then
 * demands.
 */
#include "shell/server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>

#include <atomic>
#include <deque>
#include <future>
#include <iostream>
#include <thread>

#include "app/config.h"
#include "app/json.h"
#include "shell/assets.h"

#ifndef LUMAFERN_CDN_ORIGIN
#define LUMAFERN_CDN_ORIGIN "https://unpkg.com"
#endif

namespace lumafern::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string health_origin(std::string_view signaling_url) {
  std::string_view scheme;
  if (signaling_url.starts_with("ws://")) {
    scheme = "http://";
  } else if (signaling_url.starts_with("wss://")) {
    scheme = "https://";
  } else {
    return "";
  }
  std::string_view rest = signaling_url.substr(signaling_url.find("//") + 2);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Only host names, addresses and ports: nothing that could change the policy's meaning.
  bool plain_host = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    // The cast matters: isalnum is undefined for the negative values a plain char can take.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']';
  });
  return plain_host ? std::string(scheme) + std::string(host) : "";
}

std::string content_security_policy(std::string_view signaling_url) {
  // The set-up screen asks the default signaling server's health endpoint over HTTP(S).
  std::string health = health_origin(signaling_url);
  // With no usable health origin nothing is appended, and connect-src keeps its fixed sources.
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: " LUMAFERN_CDN_ORIGIN
         "; "
         "connect-src 'self' ws://127.0.0.1:* ws://localhost:* wss: " LUMAFERN_CDN_ORIGIN +
         (health.empty() ? "" : " " + health) +
         "; "
         "font-src 'self' data:; "
         "worker-src 'self' blob:";
}

namespace {

// Answers beyond this many per bridge socket still waiting for their command pause its
// reading, so one page cannot queue unbounded work.
constexpr std::size_t kMaxInFlight = AppServer::kMaxInFlight;
// A read buffer grown by a large message (a file to save) is given back after it.
constexpr std::size_t kKeptBufferBytes = 1 << 20;
// respond() accepts GET and HEAD alone, so request bodies serve no purpose and a small limit is
// enough.
constexpr std::uint32_t kHttpBodyLimit = 64 * 1024;
constexpr auto kHttpTimeout = std::chrono::seconds(30);

using Request = http::request<http::string_body>;

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}
using Response = http::response<http::string_body>;

// The value of one query parameter ("code" in "/launch?code=abc"), without decoding: the codes
// are hex.
std::string query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // For "/launch?code=abc" the query is "code=abc", `eq` is 4 and the result is "abc". The first
  // match wins, and an absent name gives an empty string.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Without "=" the substr yields the whole pair, so a bare "code" would match the name; the
    // second test turns it down.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Every value of cookie `name` in a Cookie header ("a=1; b=2").
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name) {
  // All matches are collected because a browser may send several cookies of one name, set for
  // different paths, and the valid one need not come first. The views point into `header`.
  std::vector<std::string_view> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      out.push_back(pair.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

// A connection the server closes when it stops.
struct Connection {
  virtual ~Connection() = default;
  virtual void shut() = 0;
};

// What the sessions share. They hold a plain reference to it, so it has to outlive them.
struct AppServer::Impl {
  Impl(ServerOptions o, Post p, Invoke i)
      : options(std::move(o)),
        post(std::move(p)),
        invoke(std::move(i)),
        policy(content_security_policy(options.signaling_url)) {}

  ServerOptions options;
  Post post;
  Invoke invoke;
  // The content security policy sent with every answer.
  std::string policy;
  LaunchSecret secret;
  // The concurrency hint of 1 matches the single thread start() creates. Running the context on
  // more threads would need strands around the session state.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<bool> running{false};
  // Fulfilled as the I/O thread's last step, so stop() can wait with a time limit, which join()
  // does not offer.
  std::promise<void> finished;
  // Live connections; touched on the I/O thread only.
  std::vector<std::weak_ptr<Connection>> live;

  void track(const std::shared_ptr<Connection>& c) {
    // Expired entries go whenever a connection is added, so the list does not grow with every
    // connection ever made. Weak pointers leave the lifetime to the pending handlers, which own
    // the sessions.
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(c);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }
  // Cookies are not separated by port, so two instances on this host would overwrite each other's
  // session if the name did not carry it.
  std::string cookie_name() const { return "lumafern_session_" + std::to_string(port); }

  void accept();
  Response respond(const Request& req);
  std::optional<std::string> bridge_refusal(const Request& req) const;
};

namespace {

Response make_response(const Request& req, http::status status, std::string_view type,
                       std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "lumafern");
  res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  return res;
}

Response plain(const Request& req, http::status status, std::string_view text) {
  return make_response(req, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

// One WebSocket of the command bridge.
class BridgeSession : public Connection, public std::enable_shared_from_this<BridgeSession> {
 public:
  BridgeSession(tcp::socket socket, AppServer::Impl& server)
      : ws_(std::move(socket)), server_(server) {}

  // HttpSession has already read the upgrade request, so async_accept gets it here instead of
  // reading it from the socket.
  void start(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "lumafern"); }));
    ws_.read_message_max(server_.options.max_message_bytes);
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (self->server_.options.on_bridge_open) self->server_.options.on_bridge_open();
      self->read();
    });
  }

  // The server stops: answers already handed over are written, then the socket closes with
  // "going away".
  void shut() override {
    // With nothing queued the close starts at once; otherwise the completion handler in write()
    // starts it after the last frame. Commands still running do not hold it up, and their answers
    // are dropped once closed_ is set.
    if (closed_) return;
    closing_ = true;
    if (outbox_.empty()) close();
  }

 private:
  void read() {
    // Beast allows one outstanding read per stream, which reading_ ensures. At the in-flight limit
    // no read starts, and send() calls this again when an answer frees a place.
    if (reading_ || closed_ || in_flight_ >= kMaxInFlight) return;
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      // Closed by the page, a broken connection, or a message over the size limit (Beast
      // then closes with status 1009 "message too big").
      closed_ = true;
      return;
    }
    auto data = buffer_.cdata();
    // This view lies in buffer_ and is valid until the consume() below, so parsing comes first.
    std::string_view frame(static_cast<const char*>(data.data()), data.size());
    BridgeRequest request = ws_.got_binary() ? parse_binary_frame(frame) : parse_text_frame(frame);
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    // Counted before the hand-over, and taken back in send() on the same thread, so the counter
    // needs no atomic.
    ++in_flight_;
    // Shared ownership keeps the request alive until the job has run, and makes the lambda
    // copyable, as std::function requires.
    auto shared = std::make_shared<const BridgeRequest>(std::move(request));
    // The lanes read the arguments only while the job is handed over; the job holds them.
    static const Json kNone;
    // A request with its error set takes the same road with null arguments; answer_request
    // produces the answer for it.
    server_.post(shared->cmd, shared->error ? kNone : shared->args,
                 [self = shared_from_this(), shared] {
                   ChannelScope channels([self](std::string message) {
                     asio::post(self->server_.ioc, [self, message = std::move(message)]() mutable {
                       self->push(std::move(message));
                     });
                   });
                   // This runs on whichever thread `post` chose. Session state belongs to the I/O
                   // thread, so the answer is posted there rather than queued directly.
                   BridgeAnswer answer = answer_request(*shared, self->server_.invoke);
                   asio::post(self->server_.ioc, [self, answer = std::move(answer)]() mutable {
                     self->send(std::move(answer));
                   });
                 });
    // The next request is read while this one is still running, which is why answers can overtake
    // each other.
    read();
  }

  // A channel message of a command still running: goes out in order with the answers.
  void push(std::string frame) {
    if (closed_ || closing_) return;
    outbox_.push_back({std::move(frame)});
    // A size of 1 means no write was under way. Otherwise the handler of the current write sends
    // the next frame, since Beast allows one outstanding write per stream.
    if (outbox_.size() == 1) write();
  }

  void send(BridgeAnswer answer) {
    --in_flight_;
    if (closed_) return;
    outbox_.push_back(std::move(answer));
    if (outbox_.size() == 1) write();
    // Reading may have paused at the limit; the place just freed lets it go on.
    read();
  }

  void write() {
    ws_.binary(outbox_.front().binary);
    // The buffer is not copied, so the frame stays at the front of the deque until the write
    // completes. Appending to a deque leaves references to its elements valid.
    ws_.async_write(asio::buffer(outbox_.front().frame),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->closed_ = true;
                        self->outbox_.clear();
                        return;
                      }
                      self->outbox_.pop_front();
                      if (!self->outbox_.empty()) {
                        self->write();
                      } else if (self->closing_) {
                        self->close();
                      }
                    });
  }

  void close() {
    // Set before the closing handshake, so a late answer cannot start a write behind the close
    // frame.
    closed_ = true;
    ws_.async_close(websocket::close_code::going_away,
                    [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<beast::tcp_stream> ws_;
  AppServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::deque<BridgeAnswer> outbox_;
  std::size_t in_flight_ = 0;
  bool reading_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// One HTTP connection: answers requests until it closes or is upgraded to the bridge.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, AppServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void shut() override {
    beast::error_code ignored;
    // Closing cancels the pending read or write; its handler then returns on the error and lets go
    // of the session.
    stream_.socket().close(ignored);
  }

  void read() {
    // A parser serves a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kHttpBodyLimit);
    // The deadline covers the wait for a request, reading it and writing its answer; the next
    // read() sets a new one.
    stream_.expires_after(kHttpTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec) {
      if (ec != http::error::end_of_stream) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      }
      return;
    }
    Request req = parser_->release();
    if (websocket::is_upgrade(req) && req.target() == "/bridge") {
      // The check comes before the handshake, so a refused client gets a plain 403 and no
      // WebSocket is opened.
      if (auto refusal = server_.bridge_refusal(req)) {
        std::cerr << "[shell] " << *refusal << std::endl;
        return reply(plain(req, http::status::forbidden, *refusal));
      }
      // The WebSocket stream brings its own timeouts, and the deadline of the HTTP read must not
      // cut it off.
      stream_.expires_never();
      // release_socket() moves the socket out, so this session ends when the handler returns and
      // the bridge carries on alone.
      auto bridge = std::make_shared<BridgeSession>(stream_.release_socket(), server_);
      server_.track(bridge);
      bridge->start(std::move(req));
      return;
    }
    Response res = server_.respond(req);
    if (req.method() == http::verb::head) {
      res.body().clear();  // Content-Length still gives the size of the GET answer
    }
    reply(std::move(res));
  }

  void reply(Response res) {
    res.set("Content-Security-Policy", server_.policy);
    // async_write keeps a reference to the response, so the handler holds it until the write is
    // done.
    auto shared = std::make_shared<Response>(std::move(res));
    bool keep_alive = shared->keep_alive();
    http::async_write(
        stream_, *shared,
        [self = shared_from_this(), shared, keep_alive](beast::error_code ec, std::size_t) {
          if (ec) return;
          if (keep_alive) return self->read();
          beast::error_code ignored;
          // Closing only the sending side tells the client that the answer is complete.
          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
  }

  beast::tcp_stream stream_;
  AppServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Returns the reason for refusing an upgrade, or nothing when it may go ahead. Browsers do not
// apply the same-origin policy to WebSockets, so Origin is compared here. A missing header reads
// as empty and fails its comparison.
std::optional<std::string> AppServer::Impl::bridge_refusal(const Request& req) const {
  if (sv(req[http::field::host]) != host()) return "bridge refused: wrong Host";
  if (sv(req[http::field::origin]) != origin()) return "bridge refused: wrong Origin";
  for (auto value : cookie_values(sv(req[http::field::cookie]), cookie_name())) {
    if (secret.session_valid(value)) return std::nullopt;
  }
  return "bridge refused: no valid session";
}

Response AppServer::Impl::respond(const Request& req) {
  // DNS-rebinding defence: a page on another name that resolves to 127.0.0.1 sends its own
  // name as the Host.
  if (sv(req[http::field::host]) != host()) {
    return plain(req, http::status::forbidden, "forbidden: unexpected Host");
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plain(req, http::status::method_not_allowed, "method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::string_view target = sv(req.target());
  std::string_view path = target.substr(0, target.find('?'));

  if (path == "/launch") {
    auto session = secret.redeem(query_param(target, "code"));
    if (!session) {
      return plain(req, http::status::forbidden,
                   "This launch link is not valid or was already used. "
                   "Start lumafern again to open a new window.");
    }
    // The redirect to "/" takes the code out of the page's address. From here on the cookie
    // identifies the window: HttpOnly hides it from scripts, and SameSite=Strict keeps it off
    // requests made by other sites.
    auto res = make_response(req, http::status::found, "text/plain; charset=utf-8", "");
    res.set(http::field::location, "/");
    res.set(http::field::set_cookie,
            cookie_name() + "=" + *session + "; Path=/; HttpOnly; SameSite=Strict");
    return res;
  }
  // Reached by a request without an upgrade, and also by an upgrade whose target has a query,
  // because on_read() compares the whole target.
  if (path == "/bridge") {
    return plain(req, http::status::upgrade_required, "the bridge needs a WebSocket upgrade");
  }
  if (path == "/app-config.json") {
    Json config{{"signalingUrl", options.signaling_url}, {"version", config::kVersion}};
    return make_response(req, http::status::ok, "application/json", config.dump());
  }

  std::optional<Asset> asset;
  try {
    asset = find_asset(target);
  } catch (const std::exception& e) {
    return plain(req, http::status::internal_server_error, e.what());
  }
  if (!asset) return plain(req, http::status::not_found, "not found");
  return make_response(req, http::status::ok, asset->mime, std::move(asset->body));
}

void AppServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    } else {
      beast::error_code ignored;
      // Without Nagle's delay, small answers go out at once.
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<HttpSession>(std::move(socket), *this);
      track(session);
      session->read();
    }
    accept();
  });
}

AppServer::AppServer(ServerOptions options, Post post, Invoke invoke)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(post), std::move(invoke))) {}

// Keeps a reference to `queue`, which has to outlive the server. The command name and arguments
// are ignored, so no request can pass another.
AppServer::AppServer(ServerOptions options, CommandQueue& queue, Invoke invoke)
    : AppServer(
          std::move(options),
          [&queue](std::string_view, const Json&, std::function<void()> job) {
            queue.post(std::move(job));
          },
          std::move(invoke)) {}

AppServer::~AppServer() {
  stop();
}

void AppServer::start() {
  auto& i = *impl_;
  // Port 0 lets the kernel pick a free port, which is read back below once the socket is bound.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  i.acceptor.open(endpoint.protocol());
  i.acceptor.set_option(asio::socket_base::reuse_address(true));
  i.acceptor.bind(endpoint);
  i.acceptor.listen(asio::socket_base::max_listen_connections);
  i.port = i.acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  i.accept();
  i.running = true;
  // An exception from a handler leaves run() but does not stop the context, so the loop enters it
  // again and the other connections go on. A normal return means that no work is left.
  i.thread = std::thread([&i] {
    for (;;) {
      try {
        i.ioc.run();
        break;
      } catch (const std::exception& e) {
        std::cerr << "[shell] server error: " << e.what() << std::endl;
      }
    }
    i.finished.set_value();
  });
}

void AppServer::stop() {
  auto& i = *impl_;
  // The exchange lets one caller through, so later calls, the destructor's included, return here.
  // This must not run on the I/O thread, which would then wait for itself.
  if (!i.running.exchange(false)) return;
  // Stop accepting, let answers already handed over be written and close every connection;
  // the I/O thread ends when nothing is left to do, or is stopped after a grace period.
  asio::post(i.ioc, [&i] {
    // Done on the I/O thread, as the acceptor and `live` are used there. Closing the acceptor
    // aborts the pending accept and ends its loop.
    beast::error_code ignored;
    i.acceptor.close(ignored);
    for (const auto& w : i.live) {
      if (auto c = w.lock()) c->shut();
    }
  });
  if (i.finished.get_future().wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    i.ioc.stop();
  }
  if (i.thread.joinable()) i.thread.join();
}

std::uint16_t AppServer::port() const {
  return impl_->port;
}
std::string AppServer::origin() const {
  return impl_->origin();
}
// Useful after start() only: the port is 0 until the socket is bound.
std::string AppServer::launch_url() const {
  return origin() + "/launch?code=" + impl_->secret.code();
}
std::string AppServer::cookie_name() const {
  return impl_->cookie_name();
}
const LaunchSecret& AppServer::secret() const {
  return impl_->secret;
}

}  // namespace lumafern::shell
