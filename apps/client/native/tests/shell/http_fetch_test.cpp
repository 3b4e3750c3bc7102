// The updater's HTTPS client against a TLS server on loopback whose certificates openssl makes
// at run time: a trusted certificate for the address is accepted, an untrusted one and one for
// another name are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <thread>

#include "shell/http_fetch.h"
#include "test_support.h"

namespace lumafern::shell::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using lumafern::testing::error_of;
using lumafern::testing::TempDir;

// Answers every request on one connection at a time with `body`.
class TlsServer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. Port 0 lets the system pick a free port.
  TlsServer(const fs::path& cert, const fs::path& key, std::string body) : body_(std::move(body)) {
    context_.use_certificate_chain_file(cert.string());
    context_.use_private_key_file(key.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // The order matters: serve() blocks in accept, so the flag is set first and a throwaway
    // connection then wakes it to see the flag. The join comes before the members that the thread
    // uses are destroyed.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    // The port is known only after bind, so it is read back from the acceptor. The path is
    // arbitrary, as serve() never looks at it.
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/releases/latest.json";
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      asio::ssl::stream<tcp::socket> tls(std::move(socket), context_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      // A client that rejects the certificate breaks off the handshake. The loop carries on, so
      // the same server can answer a later attempt.
      if (ec) continue;
      asio::streambuf request;
      // Reads up to the blank line that ends the headers; a request body is not expected.
      asio::read_until(tls, request, "\r\n\r\n", ec);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
      asio::write(tls, asio::buffer(answer), ec);
      tls.shutdown(ec);
    }
  }
  std::string body_;
  asio::io_context ioc_;
  asio::ssl::context context_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  // Written by the destructor's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(make_cert("ip", "IP:127.0.0.1"));
    ASSERT_TRUE(make_cert("other", "DNS:releases.example"));
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a changed value would otherwise reach later
    // tests.
    saved_ ? setenv("SSL_CERT_FILE", saved_->c_str(), 1) : unsetenv("SSL_CERT_FILE");
  }
  // Writes a self-signed pair, for example ip.key and ip.pem. Being self-signed, the .pem can
  // serve both as the server's certificate and as the trust anchor given to trust(). The key has
  // no passphrase (-nodes), so the server loads it without a prompt. The result is true only if
  // openssl exits with 0.
  bool make_cert(const std::string& name, const std::string& san) {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=lumafern-test -addext subjectAltName=" +
        san + " -keyout " + (dir_ / (name + ".key")).string() + " -out " +
        (dir_ / (name + ".pem")).string() + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  // OpenSSL's default trust store reads SSL_CERT_FILE.
  void trust(const fs::path& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(HttpsTest, ChecksTheServersCertificateAndName) {
  {
    TlsServer server(dir_ / "ip.pem", dir_ / "ip.key", R"({"version":"0.7.0"})");
    // No such file is ever made, so nothing vouches for the self-signed certificate.
    trust(dir_ / "none.pem");
    EXPECT_THAT(error_of([&] { get(server.url(), 1024); }),
                ::testing::StartsWith("failed to fetch the release manifest: certificate verify "
                                      "failed"));
    // Only the trust store changes here, with the same server still running, so this success shows
    // that the refusal above was about trust. It also needs the client to pick up the variable's
    // new value within one process.
    trust(dir_ / "ip.pem");
    EXPECT_EQ(get(server.url(), 1024), R"({"version":"0.7.0"})");
    // The body is 19 bytes long: it fits the limit of 1024 above but exceeds 8.
    EXPECT_EQ(error_of([&] { get(server.url(), 8); }),
              "failed to fetch the release manifest: the answer is too large");
  }
  TlsServer server(dir_ / "other.pem", dir_ / "other.key", "{}");
  // The certificate is trusted this time, which leaves the name as the reason for refusal: it is
  // issued for releases.example, while the URL asks for 127.0.0.1.
  trust(dir_ / "other.pem");
  EXPECT_THAT(error_of([&] { get(server.url(), 1024); }),
              ::testing::StartsWith("failed to fetch the release manifest: certificate verify "
                                    "failed"));
}

}  // namespace
}  // namespace lumafern::shell::http
