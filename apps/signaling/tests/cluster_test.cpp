// Instances sharing a real redis-server (started here on a free loopback port, no persistence,
// stopped by PID): relays and presence across instances, and an instance that loses Redis.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "mailbox_redis.h"
#include "redis_link.h"
#include "test_support.h"

extern char** environ;

namespace lumafern::signaling::testing {
namespace {

uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool port_open(uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class Redis {
 public:
  explicit Redis(uint16_t port) : port_(port) { start(); }
  ~Redis() { stop(); }
  uint16_t port() const { return port_; }

  void start() {
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
        "--appendonly", "no",     "--loglevel",          "warning"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("redis-server is not installed (scripts/setup installs it)");
    }
    if (!eventually([&] { return port_open(port_); })) throw std::runtime_error("redis-server");
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

Config instance_config(uint16_t redis_port, const char* id) {
  Config c = test_config();
  c.redis_host = "127.0.0.1";
  c.redis_port = redis_port;
  c.instance_id = id;
  c.presence_ttl = 600ms;  // refreshed every 200 ms
  return c;
}

Json signal_to(const std::string& target, const std::string& sdp) {
  return Json{
      {"type", "signal"}, {"targetPeerId", target}, {"payload", {{"type", "offer"}, {"sdp", sdp}}}};
}

bool connected(WsClient& c, const std::string& target) {
  c.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", target}});
  return c.recv_type("connect-result")["connected"] == true;
}

TEST(SignalingCluster, RelaysAndPresenceCrossInstances) {
  Redis redis(free_port());
  TestServer one(instance_config(redis.port(), "one"));
  TestServer two(instance_config(redis.port(), "two"));
  Identity alice = Identity::make(), bob = Identity::make(), nobody = Identity::make();
  WsClient a(one.port()), b(two.port());
  register_client(a, alice);
  register_client(b, bob);

  ASSERT_TRUE(eventually([&] { return connected(a, bob.hex) && connected(b, alice.hex); }));
  a.send(signal_to(bob.hex, "across"));
  Json got = b.recv_type("signal");
  EXPECT_EQ(got["fromPeerId"], alice.hex);
  EXPECT_EQ(got["payload"]["sdp"], "across");
  b.send(Json{{"type", "contact-request"}, {"targetPeerId", alice.hex}, {"displayName", "Bob"}});
  got = a.recv_type("contact-request");
  EXPECT_EQ(got["fromPeerId"], bob.hex);
  EXPECT_EQ(got["displayName"], "Bob");

  // Signals keep their order across instances.
  for (int i = 0; i < 50; ++i) a.send(signal_to(bob.hex, std::to_string(i)));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(b.recv_type("signal")["payload"]["sdp"], std::to_string(i));

  // Unknown on every instance.
  EXPECT_FALSE(connected(a, nobody.hex));
  a.send(signal_to(nobody.hex, "x"));
  EXPECT_EQ(a.recv_type("error")["message"], "peer not online");

  // Both instances are in each one's map.
  EXPECT_TRUE(eventually([&] {
    return Json::parse(http_get(one.port(), "/health").body)["nodes"] == 2 &&
           Json::parse(http_get(two.port(), "/health").body)["nodes"] == 2;
  }));

  // Bob leaves: the other instance no longer finds him.
  b.drop();
  EXPECT_TRUE(eventually([&] { return !connected(a, bob.hex); }));
}

TEST(SignalingCluster, LostRedisKeepsLocalRelaysAndReconnects) {
  Redis redis(free_port());
  TestServer one(instance_config(redis.port(), "one"));
  TestServer two(instance_config(redis.port(), "two"));
  Identity alice = Identity::make(), carol = Identity::make(), bob = Identity::make();
  WsClient a(one.port()), c(one.port()), b(two.port());
  register_client(a, alice);
  register_client(c, carol);
  register_client(b, bob);
  ASSERT_TRUE(eventually([&] { return connected(a, bob.hex); }));

  redis.stop();
  // Relays within the instance go on, and questions about others are answered at once.
  a.send(signal_to(carol.hex, "local"));
  EXPECT_EQ(c.recv_type("signal")["payload"]["sdp"], "local");
  EXPECT_TRUE(connected(a, carol.hex));
  EXPECT_FALSE(connected(a, bob.hex));

  // Redis comes back on the same port: both instances announce their clients again.
  redis.start();
  ASSERT_TRUE(eventually([&] { return connected(a, bob.hex); }, 20s));
  a.send(signal_to(bob.hex, "again"));
  EXPECT_EQ(b.recv_type("signal")["payload"]["sdp"], "again");
}

Json mailbox_deposit(const std::string& target, const std::string& message_id, int n) {
  return Json{{"type", "mailbox-deposit"},
              {"targetPeerId", target},
              {"messageId", message_id},
              {"envelope", {{"n", n}}}};
}

std::vector<Json> mailbox_collect(WsClient& c) {
  c.send(Json{{"type", "mailbox-collect"}});
  std::vector<Json> out;
  for (;;) {
    auto msg = c.recv();
    if (!msg) {
      ADD_FAILURE() << "no mailbox-collected";
      return out;
    }
    if ((*msg)["type"] == "mailbox-collected") return out;
    if ((*msg)["type"] == "mailbox-envelope") out.push_back(*msg);
  }
}

TEST(SignalingCluster, MailboxSharedThroughRedis) {
  Redis redis(free_port());
  Config one_cfg = instance_config(redis.port(), "one");
  one_cfg.mailbox.max_count = 8;  // two per sender
  Config two_cfg = instance_config(redis.port(), "two");
  two_cfg.mailbox = one_cfg.mailbox;
  TestServer one(one_cfg);
  TestServer two(two_cfg);
  Identity alice = Identity::make(), bob = Identity::make(), mallory = Identity::make();
  WsClient a(one.port());
  register_client(a, alice);

  // Deposited on one instance while Bob is offline.
  a.send(mailbox_deposit(bob.hex, "m1", 1));
  EXPECT_EQ(a.recv_type("mailbox-deposited")["messageId"], "m1");
  a.send(mailbox_deposit(bob.hex, "m2", 2));
  a.recv_type("mailbox-deposited");
  a.send(mailbox_deposit(bob.hex, "m3", 3));
  EXPECT_EQ(a.recv_type("mailbox-refused")["reason"], "sender share of recipient mailbox full");
  EXPECT_TRUE(eventually([&] {
    auto h = Json::parse(http_get(one.port(), "/health").body);
    return h["mailboxEnvelopes"] == 2 && h["mailboxBytes"].get<int>() > 0;
  }));

  // Only the holder of the identity collects it, on the other instance.
  WsClient m(two.port());
  register_client(m, mallory);
  EXPECT_TRUE(mailbox_collect(m).empty());
  WsClient b(two.port());
  register_client(b, bob);
  auto got = mailbox_collect(b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["messageId"], "m1");
  EXPECT_EQ(got[1]["envelope"]["n"], 2);
  EXPECT_EQ(got[0]["fromPeerId"], alice.hex);
  b.send(Json{{"type", "mailbox-ack"}, {"ids", {got[0]["id"], got[1]["id"]}}});
  EXPECT_TRUE(mailbox_collect(b).empty());
  EXPECT_TRUE(eventually(
      [&] { return Json::parse(http_get(two.port(), "/health").body)["mailboxEnvelopes"] == 0; }));

  // Bob online on the other instance: a new deposit is pushed to him through the relay, and
  // the acknowledged share is free again.
  ASSERT_TRUE(eventually([&] { return connected(a, bob.hex); }));
  a.send(mailbox_deposit(bob.hex, "m4", 4));
  a.recv_type("mailbox-deposited");
  Json pushed = b.recv_type("mailbox-envelope");
  EXPECT_EQ(pushed["messageId"], "m4");
}

TEST(SignalingCluster, MailboxRetentionInRedis) {
  Redis redis(free_port());
  Config cfg = instance_config(redis.port(), "one");
  cfg.mailbox.retention = std::chrono::seconds(1);
  TestServer one(cfg);
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(one.port()), b(one.port());
  register_client(a, alice);
  register_client(b, bob);
  a.send(mailbox_deposit(bob.hex, "old", 1));
  a.recv_type("mailbox-deposited");
  b.recv_type("mailbox-envelope");  // stored, and pushed to Bob (who does not acknowledge)
  // Past the retention nothing is handed out and the accounting is back to zero.
  EXPECT_TRUE(eventually([&] { return mailbox_collect(b).empty(); }, 5s));
  EXPECT_EQ(Json::parse(http_get(one.port(), "/health").body)["mailboxEnvelopes"], 0);
  // Alice learns of it when she next collects, on another instance too, and only once.
  TestServer two(instance_config(redis.port(), "two"));
  WsClient a2(two.port());
  register_client(a2, alice);
  a2.send(Json{{"type", "mailbox-collect"}});
  Json notice = a2.recv_type("mailbox-expired");
  ASSERT_EQ(notice["items"].size(), 1u) << notice.dump();
  EXPECT_EQ(notice["items"][0]["targetPeerId"], bob.hex);
  EXPECT_EQ(notice["items"][0]["messageId"], "old");
  a2.recv_type("mailbox-collected");
  a2.send(Json{{"type", "mailbox-collect"}});
  for (;;) {
    auto msg = a2.recv();
    ASSERT_TRUE(msg);
    ASSERT_NE((*msg)["type"], "mailbox-expired");
    if ((*msg)["type"] == "mailbox-collected") break;
  }
}

// The retention's boundary, straight against the store: an envelope is held through the very
// millisecond its retention ends at, and its sender is told once, when it has expired.
TEST(SignalingCluster, RedisMailboxExpiresAnEnvelopeOnceAndOnlyPastItsRetention) {
  Redis redis(free_port());
  Config cfg = instance_config(redis.port(), "store");
  cfg.mailbox.retention = std::chrono::seconds(60);
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  Logger log(LogLevel::off);
  RedisLink::Handlers handlers;
  handlers.on_relay = [](const PeerKey&, std::string_view) {};
  handlers.on_servers = [](std::string, std::size_t) {};
  handlers.own_entry = [] { return std::string("{}"); };
  handlers.is_local = [](const std::string&) { return false; };
  RedisLink link(ioc, cfg, log, "store", handlers);
  std::thread loop([&] { ioc.run(); });
  link.start();
  RedisMailbox box(cfg.mailbox, link);
  // Whatever the test's end, the loop stops before the store and the link go.
  struct Stopped {
    std::function<void()> stop;
    ~Stopped() { stop(); }
  } stopped{[&] {
    box.stop();
    link.stop();
    work.reset();
    loop.join();
  }};
  ASSERT_TRUE(eventually([&] { return link.up(); })) << "no link to Redis";

  PeerKey alice{}, bob{};
  alice.fill(2);
  bob.fill(1);
  const std::string bob_hex = to_hex(bob.data(), bob.size());
  std::promise<DepositResult> deposited;
  box.deposit(bob, alice, "m1", R"({"n":1})", RedisLink::now_ms(),
              [&](DepositResult r) { deposited.set_value(std::move(r)); });
  DepositResult result = deposited.get_future().get();
  ASSERT_EQ(result.status, DepositStatus::stored);
  const int64_t at = result.stored.deposited_ms;
  auto collect = [&](int64_t now) {
    std::promise<std::size_t> held;
    box.collect(bob, now, [&](std::vector<StoredEnvelope> e) { held.set_value(e.size()); });
    return held.get_future().get();
  };
  auto expired = [&] {
    std::promise<std::vector<ExpiredEnvelope>> notes;
    box.take_expired(alice, 0, [&](std::vector<ExpiredEnvelope> e) { notes.set_value(e); });
    return notes.get_future().get();
  };
  const int64_t retention = 60'000;
  struct Step {
    int64_t now;
    std::size_t held, notices;
  };
  // At the last millisecond of its retention, then one past it, then once more.
  for (auto [now, held, notices] : {Step{at + retention, 1, 0}, Step{at + retention + 1, 0, 1},
                                    Step{at + retention + 2, 0, 0}}) {
    EXPECT_EQ(collect(now), held) << "at " << now - at << " ms";
    auto notes = expired();
    EXPECT_EQ(notes.size(), notices) << "at " << now - at << " ms";
    for (const auto& n : notes) {
      EXPECT_EQ(n.to_hex, bob_hex);
      EXPECT_EQ(n.message_id, "m1");
    }
  }
  EXPECT_EQ(box.stats().envelopes, 0u);
}

}  // namespace
}  // namespace lumafern::signaling::testing
