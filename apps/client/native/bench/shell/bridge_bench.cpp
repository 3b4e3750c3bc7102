// Bridge round trip without a browser: one WebSocket client sends a small command, waits for
// its answer, repeats. Measures the server's share of the round trip (I/O thread -> command
// thread -> I/O thread) on loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "shell/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace lumafern;
using namespace lumafern::shell;

// Setup and teardown stay outside the timed loop, so the launch request, handshake and close add
// nothing to the figure. The handler answers 23 whatever the command, which keeps database work
// out of it too.
void BM_BridgeRoundTrip(benchmark::State& state) {
  CommandQueue queue;
  AppServer server({.signaling_url = ""}, queue,
                   [](std::string_view, const Json&) -> Json { return 23; });
  server.start();
  // run() occupies this thread until queue.stop() below, so the stop has to come before the join.
  std::thread commands([&] { queue.run(); });

  asio::io_context ioc;
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string cookie;
  {
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    http::request<http::empty_body> req{http::verb::get, "/launch?code=" + server.secret().code(),
                                        11};
    req.set(http::field::host, host);
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    std::string set(res[http::field::set_cookie]);
    // Keeps only the name=value pair: "a=b; Path=/" becomes "a=b". Without a semicolon find gives
    // npos and the whole value stays.
    cookie = set.substr(0, set.find(';'));
  }
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // Turns off Nagle's algorithm, which could hold back a small frame and add its delay to the
  // round trip.
  ws.next_layer().set_option(tcp::no_delay(true));
  // The decorator edits the upgrade request, so it must be set before handshake().
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::origin, server.origin());
    req.set(http::field::cookie, cookie);
  }));
  ws.handshake(host, "/bridge");
  ws.text(true);
  const std::string request = R"({"id": 1, "cmd": "db_get_migration_version", "args": {}})";
  beast::flat_buffer buffer;
  for (auto _ : state) {
    ws.write(asio::buffer(request));
    ws.read(buffer);
    // read() appends to the buffer; without this, it would grow with every answer.
    buffer.consume(buffer.size());
  }
  ws.close(websocket::close_code::normal);
  queue.stop();
  commands.join();
  server.stop();
}
BENCHMARK(BM_BridgeRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
