/*
 * Answers one HTTP request on a new socket, or completes its WebSocket handshake and passes the
 * socket on through srv.create_connection. Control runs through asynchronous steps: start() reads,
 * on_read() routes, then either respond() writes and closes, or upgrade() and on_accepted() hand
 * the socket over. The socket sits in stream_ until upgrade() moves it into ws_, so code that
 * touches it must know which of the two holds it. All endings meet in finish(), whose done_ flag
 * makes it run once even when shutdown() overtakes a pending handler.
 */
#include "http_session.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace lumafern::signaling {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The Prometheus text exposition format.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Pending handlers capture self(), so the object outlives w_.remove(this) until the last of them
// has run.
class HttpSession final : public Session {
 public:
  // remote_ is declared before stream_ and is therefore initialised first, while the socket
  // parameter still holds the connection. Swapping the two members would make endpoint_text() read
  // a moved-from socket.
  HttpSession(Server::Impl& srv, Worker& w, tcp::socket socket, SocketSlot slot, uint64_t id)
      : srv_(srv),
        w_(w),
        remote_(endpoint_text(socket)),
        stream_(std::move(socket)),
        slot_(std::move(slot)),
        id_(id) {}

  // Needs an owning shared_ptr to exist already, because self() relies on shared_from_this().
  void start() {
    parser_.emplace();
    // Going over either limit, in bytes, fails the read with a parser error, which on_read()
    // answers with 400.
    parser_->header_limit(8192);
    parser_->body_limit(4096);
    stream_.expires_after(srv_.cfg.handshake_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = self()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  // Closing the socket aborts the pending operation. Its handler still runs later, but on_read()
  // and on_accepted() see done_ and return.
  void shutdown() override {
    error_code ec;
    if (ws_) {
      beast::get_lowest_layer(*ws_).socket().close(ec);
    } else {
      stream_.socket().close(ec);
    }
    finish();
  }

 private:
  std::shared_ptr<HttpSession> self() {
    return std::static_pointer_cast<HttpSession>(shared_from_this());
  }

  void on_read(error_code ec) {
    if (done_) return;
    if (ec) {
      // These errors mean the client has gone, timed out or been cancelled, so the session ends
      // without an answer. What remains, such as malformed syntax or an exceeded limit, is counted
      // and answered with 400.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        finish();
      } else {
        srv_.metrics.refusals.inc(Refusal::bad_request);
        respond(http::status::bad_request, R"({"error":"bad request"})");
      }
      return;
    }
    auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    // Without a '?', find() gives npos and substr() keeps the whole target; "/health?x=1" becomes
    // "/health".
    std::string_view path = target.substr(0, target.find('?'));
    srv_.log.debug("http-request", {{"conn", id_},
                                    {"remote", remote_},
                                    {"method", std::string(req.method_string())},
                                    {"path", std::string(path)}});
    // Tested before the paths, so an upgrade request for "/health" gets 404, while a plain request
    // for "/" gets 426.
    if (websocket::is_upgrade(req)) {
      if (path == "/") {
        upgrade();
      } else {
        respond(http::status::not_found, R"({"error":"not found"})");
      }
    } else if (path == "/health") {
      if (req.method() == http::verb::get || req.method() == http::verb::head) {
        // Without a mailbox a default MailboxStats stands in, so the JSON has the same four fields
        // either way.
        auto mailbox = srv_.mailbox ? srv_.mailbox->stats() : MailboxStats{};
        respond(http::status::ok, Json{{"nodes", srv_.node_count()},
                                       {"peers", srv_.registry.peers()},
                                       {"mailboxEnvelopes", mailbox.envelopes},
                                       {"mailboxBytes", mailbox.bytes}}
                                      .dump());
      } else {
        respond(http::status::method_not_allowed, R"({"error":"method not allowed"})");
      }
    } else if (path == "/metrics") {
      // Counts only, as /health serves: no label names a peer or an address.
      if (req.method() == http::verb::get || req.method() == http::verb::head) {
        respond(http::status::ok, srv_.metrics_text(), kMetricsContentType);
      } else {
        respond(http::status::method_not_allowed, R"({"error":"method not allowed"})");
      }
    } else if (path == "/") {
      respond(http::status::upgrade_required, R"({"error":"websocket upgrade required"})");
    } else {
      respond(http::status::not_found, R"({"error":"not found"})");
    }
  }

  void respond(http::status status, std::string body,
               const char* content_type = "application/json") {
    // async_write keeps a reference to the message, so the handler captures res to hold it alive
    // until the write ends. 11 means HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, kServerName);
    res->set(http::field::content_type, content_type);
    res->set(http::field::cache_control, "no-store");
    // The client's set-up screen reads the health endpoint from its own origin.
    res->set(http::field::access_control_allow_origin, "*");
    res->keep_alive(false);
    // The answer to a failed read may come before the header is complete, when there is no method
    // to look at yet.
    bool head = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    res->body() = std::move(body);
    // Sets Content-Length from the full body before a HEAD answer drops it. A HEAD for an unknown
    // path thus reports 21, the length of {"error":"not found"}, and sends no body.
    res->prepare_payload();
    if (head) res->body().clear();
    // Replaces the deadline set for the read, so the write gets a full timeout of its own.
    stream_.expires_after(srv_.cfg.handshake_timeout);
    http::async_write(stream_, *res, [self = self(), res](error_code, std::size_t) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.close();
      self->finish();
    });
  }

  // The deadline has to be set before the move, since stream_ no longer owns a socket afterwards.
  // async_accept takes the request already parsed and reads nothing more, so surplus bytes stay in
  // buffer_ for on_accepted().
  void upgrade() {
    stream_.expires_after(srv_.cfg.handshake_timeout);
    ws_ = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream_));
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_->async_accept(parser_->get(), [self = self()](error_code ec) { self->on_accepted(ec); });
  }

  void on_accepted(error_code ec) {
    if (done_) return;
    if (ec) {
      srv_.log.debug("handshake-failed", {{"conn", id_}, {"error", ec.message()}});
      finish();
      return;
    }
    tcp::socket socket = ws_->next_layer().release_socket();
    // Bytes the client sent right after its request belong to the WebSocket stream.
    auto data = buffer_.data();
    // Copied because buffer_ goes away with this session, while the new connection still has to
    // parse these bytes.
    std::string initial(static_cast<const char*>(data.data()), data.size());
    srv_.create_connection(w_, std::move(socket), std::move(slot_), id_, remote_,
                           std::move(initial));
    ws_.reset();
    finish();
  }

  // Setting done_ first turns a repeated call into a no-op. Removal from the worker comes last,
  // after the session has finished with its own members.
  void finish() {
    if (done_) return;
    done_ = true;
    slot_.release();
    w_.remove(this);
  }

  Server::Impl& srv_;
  Worker& w_;
  std::string remote_;
  beast::tcp_stream stream_;
  SocketSlot slot_;
  uint64_t id_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::string_body>> parser_;
  // Null until upgrade(); shutdown() uses that to tell which stream to close.
  std::shared_ptr<websocket::stream<beast::tcp_stream>> ws_;
  bool done_ = false;
};

}  // namespace

// The session is added to the worker before the read starts, so the removal in finish() follows
// the matching add.
void start_http_session(Server::Impl& srv, Worker& w, tcp::socket socket, SocketSlot slot,
                        uint64_t id) {
  auto s = std::make_shared<HttpSession>(srv, w, std::move(socket), std::move(slot), id);
  w.add(s);
  s->start();
}

}  // namespace lumafern::signaling
