// The mailbox: the store's limits and retention, and the frames of registered clients that
// deposit, collect and acknowledge envelopes.

#include "mailbox.h"

#include <thread>

#include <fmt/format.h>

#include "test_support.h"

namespace lumafern::signaling::testing {
namespace {

// Fills the whole key with one byte, so different arguments give different peers and the hex form
// is predictable.
PeerKey key(uint8_t b) {
  PeerKey k{};
  k.fill(b);
  return k;
}

// Base time in milliseconds. The store tests pass the time into each call, so they can step past a
// retention or a rate window without sleeping.
constexpr int64_t kT0 = 1'700'000'000'000;

// Turns the callback-style deposit into a plain return value. The callback writes to a local by
// reference, so this works only with a store that answers before deposit() returns, as these tests
// expect of MemoryMailbox. Note the argument order: recipient first, then sender.
DepositStatus put(Mailbox& m, const PeerKey& to, const PeerKey& from, std::string envelope,
                  int64_t now = kT0, std::string message_id = "m") {
  // Starts as a status that none of the tests expect, so a callback that has not run shows up as a
  // failed check.
  DepositStatus status = DepositStatus::unavailable;
  m.deposit(to, from, std::move(message_id), std::move(envelope), now,
            [&](DepositResult r) { status = r.status; });
  return status;
}

// Like put(), relies on the callback running before collect() returns; otherwise the result would
// be empty. Collecting removes nothing that is still within its retention.
std::vector<StoredEnvelope> take(Mailbox& m, const PeerKey& to, int64_t now = kT0) {
  std::vector<StoredEnvelope> out;
  m.collect(to, now, [&](std::vector<StoredEnvelope> e) { out = std::move(e); });
  return out;
}

TEST(SignalingMailbox, DepositCollectAcknowledge) {
  MemoryMailbox m(MailboxLimits{});
  const PeerKey bob = key(1), alice = key(2), carol = key(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(put(m, bob, alice, fmt::format(R"({{"n":{}}})", i), kT0 + i, fmt::format("m{}", i)),
              DepositStatus::stored);
  }
  ASSERT_EQ(put(m, carol, alice, R"({"n":9})"), DepositStatus::stored);
  EXPECT_EQ(m.stats().envelopes, 4u);
  // Only the envelope text is counted, not ids or keys: four envelopes of 7 bytes each make 28.
  EXPECT_EQ(m.stats().bytes, 4 * std::string(R"({"n":0})").size());

  auto got = take(m, bob, kT0 + 10);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].envelope, fmt::format(R"({{"n":{}}})", i));
    EXPECT_EQ(got[i].message_id, fmt::format("m{}", i));
    EXPECT_EQ(got[i].from_hex, to_hex(alice.data(), alice.size()));
    EXPECT_EQ(got[i].deposited_ms, kT0 + i);
  }
  // Collecting again without acknowledging hands out the same envelopes.
  EXPECT_EQ(take(m, bob, kT0 + 10).size(), 3u);
  // Acknowledging deletes, only in the acknowledging recipient's own mailbox.
  m.ack(carol, {got[0].id});
  EXPECT_EQ(take(m, bob, kT0 + 10).size(), 3u);
  // The last id matches nothing bob holds. It must be ignored without keeping the other two from
  // being deleted, which leaves just the middle envelope.
  m.ack(bob, {got[0].id, got[2].id, "1-99"});
  auto rest = take(m, bob, kT0 + 10);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].id, got[1].id);
  m.ack(bob, {got[1].id});
  EXPECT_TRUE(take(m, bob, kT0 + 10).empty());
  EXPECT_EQ(m.stats().envelopes, 1u);  // carol's
}

TEST(SignalingMailbox, LimitsRefuseWithTheirReason) {
  const PeerKey bob = key(1), alice = key(2), carol = key(3);
  // The wrapper takes 8 characters and the filler 92, so limits in the table below can be read as
  // multiples of 100.
  const std::string env100 = R"({"x":")" + std::string(92, 'a') + R"("})";  // 100 bytes
  ASSERT_EQ(env100.size(), 100u);
  struct Case {
    const char* name;
    MailboxLimits limits;
    // Deposits before the one that is refused: from alice unless `from_carol`.
    int before;
    // A last deposit from carol, who holds nothing in bob's mailbox yet, shows that the mailbox's
    // total is exhausted and not the share of one sender.
    bool last_from_carol;
    DepositStatus expected;
  };
  MailboxLimits base;
  // Zero switches the rate limit off, so that it cannot refuse a deposit before the limit under
  // test does.
  base.deposits_per_minute = 0;
  auto with = [&](auto f) {
    MailboxLimits l = base;
    f(l);
    return l;
  };
  // Each case fills the store right up to one limit, and the next deposit must break it. For
  // "bytes", three envelopes of 100 reach 300 and a fourth would make 400. For "sender bytes
  // share", 30 percent of 1000 is also 300, but there the mailbox itself still has room. The cases
  // for the whole mailbox raise the share to 100 percent so that alice alone can fill it.
  const Case cases[] = {
      {"size", with([](MailboxLimits& l) { l.max_envelope_chars = 99; }), 0, false,
       DepositStatus::too_large},
      {"disabled", with([](MailboxLimits& l) { l.max_count = 0; }), 0, false,
       DepositStatus::disabled},
      {"count", with([](MailboxLimits& l) {
         l.max_count = 4;
         l.sender_share_percent = 100;
       }),
       4, true, DepositStatus::mailbox_full},
      {"bytes", with([](MailboxLimits& l) {
         l.max_bytes = 300;
         l.sender_share_percent = 100;
       }),
       3, true, DepositStatus::mailbox_full},
      {"sender count share", with([](MailboxLimits& l) { l.max_count = 8; }), 2, false,
       DepositStatus::sender_share_full},
      {"sender bytes share", with([](MailboxLimits& l) {
         l.max_bytes = 1000;
         l.sender_share_percent = 30;
       }),
       3, false, DepositStatus::sender_share_full},
      {"rate", with([](MailboxLimits& l) { l.deposits_per_minute = 3; }), 3, false,
       DepositStatus::rate_limited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMailbox m(c.limits);
    for (int i = 0; i < c.before; ++i) ASSERT_EQ(put(m, bob, alice, env100), DepositStatus::stored);
    EXPECT_EQ(put(m, bob, c.last_from_carol ? carol : alice, env100), c.expected);
    EXPECT_FALSE(deposit_reason(c.expected).empty());
    // A refused deposit must leave no trace in the accounting.
    EXPECT_EQ(m.stats().envelopes, static_cast<std::size_t>(c.before));
    // Another recipient is not affected by the sender's share of bob's mailbox.
    if (c.expected == DepositStatus::sender_share_full) {
      EXPECT_EQ(put(m, carol, alice, env100), DepositStatus::stored);
    }
  }

  // The rate refills with time.
  MemoryMailbox m(with([](MailboxLimits& l) { l.deposits_per_minute = 2; }));
  EXPECT_EQ(put(m, bob, alice, "{}", kT0), DepositStatus::stored);
  EXPECT_EQ(put(m, bob, alice, "{}", kT0), DepositStatus::stored);
  EXPECT_EQ(put(m, bob, alice, "{}", kT0), DepositStatus::rate_limited);
  EXPECT_EQ(put(m, carol, bob, "{}", kT0), DepositStatus::stored);  // per sender
  // At two deposits a minute, half a minute gives back exactly one.
  EXPECT_EQ(put(m, bob, alice, "{}", kT0 + 30'000), DepositStatus::stored);
}

TEST(SignalingMailbox, RetentionDropsOldEnvelopesAndFreesTheQuota) {
  MailboxLimits limits;
  limits.retention = std::chrono::seconds(60);
  limits.max_count = 2;
  limits.sender_share_percent = 100;
  limits.deposits_per_minute = 0;
  MemoryMailbox m(limits);
  const PeerKey bob = key(1), alice = key(2), carol = key(3);
  ASSERT_EQ(put(m, bob, alice, "{}", kT0), DepositStatus::stored);
  ASSERT_EQ(put(m, bob, alice, "{}", kT0 + 30'000), DepositStatus::stored);
  ASSERT_EQ(put(m, carol, alice, "{}", kT0), DepositStatus::stored);
  // After 59 seconds both of bob's envelopes still count, so the limit of two holds.
  EXPECT_EQ(put(m, bob, alice, "{}", kT0 + 59'000), DepositStatus::mailbox_full);
  EXPECT_EQ(take(m, bob, kT0 + 60'000).size(), 2u);  // exactly at the limit: kept
  // One millisecond later the first envelope is 60,001 ms old and gone, while the second is only
  // 30,001 ms old. The freed slot is what lets the next deposit in.
  auto left = take(m, bob, kT0 + 60'001);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].deposited_ms, kT0 + 30'000);
  EXPECT_EQ(put(m, bob, alice, "{}", kT0 + 60'001), DepositStatus::stored);
  // A mailbox nobody collects from is swept too.
  EXPECT_EQ(m.stats().envelopes, 2u);
  (void)put(m, bob, alice, "{}", kT0 + 200'000);
  // Bob's two earlier envelopes are now about 170 and 140 seconds old. The deposit itself clears
  // them out, and only the new one remains.
  EXPECT_EQ(m.stats().envelopes, 1u);
}

// Asks on behalf of a sender, not a recipient. The call consumes what it returns: a notice handed
// out once does not come back. As in take(), the callback must run before the call returns.
std::vector<ExpiredEnvelope> expired(Mailbox& m, const PeerKey& from, int64_t now) {
  std::vector<ExpiredEnvelope> out;
  m.take_expired(from, now, [&](std::vector<ExpiredEnvelope> e) { out = std::move(e); });
  return out;
}

// Follows four envelopes with a retention of 60 seconds. a1 is acknowledged in time, a2 and c1 run
// out together but belong to different senders, and a3 runs out 30 seconds after them. The order
// of the calls matters, since each query for notices uses them up.
TEST(SignalingMailbox, SendersLearnOnceWhichEnvelopesExpired) {
  MailboxLimits limits;
  limits.retention = std::chrono::seconds(60);
  limits.sender_share_percent = 100;
  limits.deposits_per_minute = 0;
  MemoryMailbox m(limits);
  const PeerKey bob = key(1), alice = key(2), carol = key(3);
  const std::string bob_hex = to_hex(bob.data(), bob.size());
  const std::string carol_hex = to_hex(carol.data(), carol.size());
  ASSERT_EQ(put(m, bob, alice, "{}", kT0, "a1"), DepositStatus::stored);
  ASSERT_EQ(put(m, carol, alice, "{}", kT0 + 1, "a2"), DepositStatus::stored);
  ASSERT_EQ(put(m, bob, carol, "{}", kT0 + 1, "c1"), DepositStatus::stored);
  ASSERT_EQ(put(m, bob, alice, "{}", kT0 + 30'000, "a3"), DepositStatus::stored);
  // Acknowledged envelopes never count as expired.
  auto got = take(m, bob, kT0 + 10);
  // The oldest envelope comes first, so this is a1. At kT0 + 60'000 the next oldest, a2, is 59,999
  // ms old, and alice has nothing to hear about yet.
  m.ack(bob, {got[0].id});
  EXPECT_TRUE(expired(m, alice, kT0 + 60'000).empty());

  // Past the retention, without anyone touching the mailboxes: each sender hears of its own.
  auto gone = expired(m, alice, kT0 + 60'002);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].to_hex, carol_hex);
  EXPECT_EQ(gone[0].message_id, "a2");
  EXPECT_TRUE(expired(m, alice, kT0 + 60'003).empty());  // told once
  auto carol_gone = expired(m, carol, kT0 + 60'004);
  ASSERT_EQ(carol_gone.size(), 1u);
  EXPECT_EQ(carol_gone[0].to_hex, bob_hex);
  EXPECT_EQ(carol_gone[0].message_id, "c1");
  // a3, deposited at kT0 + 30'000, has just passed its retention by one millisecond.
  auto later = expired(m, alice, kT0 + 90'001);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].message_id, "a3");
  EXPECT_EQ(m.stats().envelopes, 0u);
}

// Takes the envelope as JSON, so a test controls its size and content directly.
Json deposit_frame(const std::string& target, const std::string& message_id, const Json& env) {
  return Json{{"type", "mailbox-deposit"},
              {"targetPeerId", target},
              {"messageId", message_id},
              {"envelope", env}};
}

// Collects until `mailbox-collected`; returns the envelopes.
std::vector<Json> collect(WsClient& c) {
  // Envelopes arrive as separate frames and "mailbox-collected" closes the series. Frames of other
  // types in between are skipped.
  c.send(Json{{"type", "mailbox-collect"}});
  std::vector<Json> out;
  for (;;) {
    auto msg = c.recv();
    if (!msg) {
      // Records the failure and returns what has arrived so far. The fatal gtest macros cannot be
      // used in a function that returns a value, and without the return the loop would go on with
      // no message to read.
      ADD_FAILURE() << "no mailbox-collected";
      return out;
    }
    if ((*msg)["type"] == "mailbox-collected") {
      EXPECT_EQ((*msg)["count"], out.size());
      return out;
    }
    if ((*msg)["type"] == "mailbox-envelope") out.push_back(*msg);
  }
}

Json health(uint16_t port) {
  return Json::parse(http_get(port, "/health").body);
}

// Runs the whole path through a real server: a deposit while bob is offline, collection after he
// registers, deletion by acknowledgement, and finally the direct push while he is online. The
// server's health figures confirm what is stored at each stage.
TEST(SignalingMailbox, RegisteredClientsDepositCollectAndAcknowledge) {
  TestServer server;
  Identity alice = Identity::make(), bob = Identity::make(), mallory = Identity::make();

  // Unregistered connections can neither deposit nor collect.
  WsClient stranger(server.port());
  stranger.send(deposit_frame(bob.hex, "m0", Json{{"n", 0}}));
  EXPECT_EQ(stranger.recv_type("error")["message"], "not registered");
  stranger.send(Json{{"type", "mailbox-collect"}});
  EXPECT_EQ(stranger.recv_type("error")["message"], "not registered");

  WsClient a(server.port());
  register_client(a, alice);
  for (int i = 1; i <= 3; ++i) {
    a.send(deposit_frame(bob.hex, fmt::format("m{}", i), Json{{"n", i}}));
    Json ok = a.recv_type("mailbox-deposited");
    EXPECT_EQ(ok["messageId"], fmt::format("m{}", i));
    EXPECT_EQ(ok["targetPeerId"], bob.hex);
  }
  // Malformed deposits are errors, not refusals.
  a.send(Json{{"type", "mailbox-deposit"},
              {"targetPeerId", bob.hex},
              {"messageId", "x"},
              {"envelope", "text"}});
  EXPECT_EQ(a.recv_type("error")["message"], "invalid envelope");
  a.send(Json{{"type", "mailbox-ack"}, {"ids", Json::array()}});
  EXPECT_EQ(a.recv_type("error")["message"], "invalid ids");
  // Only the three valid deposits are counted; neither the unregistered client's nor the malformed
  // one was stored.
  EXPECT_EQ(health(server.port())["mailboxEnvelopes"], 3);
  EXPECT_GT(health(server.port())["mailboxBytes"].get<int>(), 0);

  // Someone else collects only their own (empty) mailbox.
  WsClient m(server.port());
  register_client(m, mallory);
  EXPECT_TRUE(collect(m).empty());

  WsClient b(server.port());
  register_client(b, bob);
  auto got = collect(b);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["fromPeerId"], alice.hex);
    EXPECT_EQ(got[i]["messageId"], fmt::format("m{}", i + 1));
    EXPECT_EQ(got[i]["envelope"]["n"], i + 1);
  }
  // Acknowledging by someone else deletes nothing.
  m.send(Json{{"type", "mailbox-ack"}, {"ids", {got[0]["id"]}}});
  // The acknowledgement and bob's next collect travel on different connections, so nothing orders
  // them by itself. If the collect were handled first, finding three envelopes would prove
  // nothing.
  drain_until_probe(m);
  EXPECT_EQ(collect(b).size(), 3u);
  // The collect that follows uses the same connection, so its empty result shows that the
  // acknowledgement was processed before it.
  b.send(Json{{"type", "mailbox-ack"}, {"ids", {got[0]["id"], got[1]["id"], got[2]["id"]}}});
  EXPECT_TRUE(collect(b).empty());
  EXPECT_EQ(health(server.port())["mailboxEnvelopes"], 0);

  // A recipient online now gets the envelope pushed at once.
  a.send(deposit_frame(bob.hex, "m4", Json{{"n", 4}}));
  Json pushed = b.recv_type("mailbox-envelope");
  EXPECT_EQ(pushed["messageId"], "m4");
  EXPECT_EQ(pushed["fromPeerId"], alice.hex);
  // A pushed envelope stays stored until it is acknowledged, by the same kind of id as a collected
  // one.
  b.send(Json{{"type", "mailbox-ack"}, {"ids", {pushed["id"]}}});
  EXPECT_TRUE(collect(b).empty());
}

TEST(SignalingMailbox, RefusalsNameTheirReason) {
  Config cfg = test_config();
  cfg.mailbox.max_envelope_chars = 300;
  cfg.mailbox.max_count = 4;  // one sender may hold one
  TestServer server(cfg);
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(server.port());
  register_client(a, alice);
  // The filler alone is 400 characters, above the limit of 300. The refusal carries the message
  // id, which lets the sender tell which deposit it concerns.
  a.send(deposit_frame(bob.hex, "big", Json{{"x", std::string(400, 'a')}}));
  Json refused = a.recv_type("mailbox-refused");
  EXPECT_EQ(refused["messageId"], "big");
  EXPECT_EQ(refused["reason"], "envelope too large");
  a.send(deposit_frame(bob.hex, "one", Json::object()));
  a.recv_type("mailbox-deposited");
  // Three of the four places are still free, so it is alice's share that stops the second deposit,
  // not a full mailbox.
  a.send(deposit_frame(bob.hex, "two", Json::object()));
  EXPECT_EQ(a.recv_type("mailbox-refused")["reason"], "sender share of recipient mailbox full");
}

TEST(SignalingMailbox, CollectingTellsTheSenderWhatExpired) {
  Config cfg = test_config();
  cfg.mailbox.retention = std::chrono::seconds(1);
  TestServer server(cfg);
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(server.port());
  register_client(a, alice);
  a.send(deposit_frame(bob.hex, "lost", Json::object()));
  a.recv_type("mailbox-deposited");
  // The server uses real time here, so the test has to wait. An envelope exactly as old as its
  // retention is still kept, hence the extra 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  a.send(Json{{"type", "mailbox-collect"}});
  // Alice's own mailbox is empty; the notice about her envelope to bob still comes with her
  // collection, ahead of the closing "mailbox-collected".
  Json notice = a.recv_type("mailbox-expired");
  ASSERT_EQ(notice["items"].size(), 1u);
  EXPECT_EQ(notice["items"][0]["targetPeerId"], bob.hex);
  EXPECT_EQ(notice["items"][0]["messageId"], "lost");
  a.recv_type("mailbox-collected");
  // Told once.
  a.send(Json{{"type", "mailbox-collect"}});
  // Looks at each frame up to the end of the second collection, so a repeated notice anywhere
  // before it fails the test.
  for (;;) {
    auto msg = a.recv();
    ASSERT_TRUE(msg);
    ASSERT_NE((*msg)["type"], "mailbox-expired");
    if ((*msg)["type"] == "mailbox-collected") break;
  }
}

}  // namespace
}  // namespace lumafern::signaling::testing
