// The command lanes: arrival order per lane, strands, the exclusive barrier, failing jobs, and
// the backend's readers (read-only connections that follow the identity's search index).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lanes.h"
#include "crypto_fixture.h"
#include "db/database.h"
#include "test_support.h"

namespace lumafern {
namespace {

using testing::fx;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` jobs wait at the gate.
  void await_waiting(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// A log of events shared by jobs on several threads.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  void await_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

const Json kNoArgs = Json::object();

TEST(CommandLanes, WritesKeepArrivalOrderWhileEveryReaderIsBusy) {
  CommandLanes lanes({.readers = 2, .workers = 2}, {});
  Gate gate;
  Events events;
  for (int r = 0; r < 4; ++r) {
    lanes.post(lanes::read, kNoArgs, [&, r] {
      gate.wait();
      events.add("read " + std::to_string(r));
    });
  }
  gate.await_waiting(2);
  for (int w = 0; w < 100; ++w) {
    lanes.post(lanes::write, kNoArgs, [&, w] { events.add("write " + std::to_string(w)); });
  }
  events.await_count(100);  // while both readers still wait
  auto writes = events.all();
  for (int w = 0; w < 100; ++w) ASSERT_EQ(writes[w], "write " + std::to_string(w));
  gate.open();
  events.await_count(104);
}

TEST(CommandLanes, OrderedWorkKeepsOrderPerKeyAndOtherKeysGoOn) {
  CommandLanes lanes({.readers = 1, .workers = 4}, {});
  Gate gate;
  Events events;
  std::mutex mutex;
  std::map<std::string, int> running, next;
  bool overlapped = false, out_of_order = false;
  auto job = [&](std::string key, int index, bool hold) {
    return [&, key, index, hold] {
      {
        std::lock_guard lock(mutex);
        overlapped |= running[key]++ > 0;
        out_of_order |= next[key]++ != index;
      }
      if (hold) gate.wait();
      std::this_thread::sleep_for(std::chrono::microseconds(index % 7 * 50));
      {
        std::lock_guard lock(mutex);
        --running[key];
      }
      events.add(key);
    };
  };
  const auto spec = lanes::work_ordered_by("transferId");
  // The first chunk of transfer "a" is held: "a" waits, "b" and jobs without the key go on.
  lanes.post(spec, Json{{"transferId", "a"}}, job("a", 0, true));
  gate.await_waiting(1);
  for (int i = 1; i < 60; ++i) {
    lanes.post(spec, Json{{"transferId", "a"}}, job("a", i, false));
    lanes.post(spec, Json{{"transferId", "b"}}, job("b", i - 1, false));
  }
  lanes.post(spec, kNoArgs, job("unkeyed", 0, false));
  events.await_count(60);
  for (const auto& e : events.all()) EXPECT_NE(e, "a");
  gate.open();
  events.await_count(120);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(out_of_order);
}

TEST(CommandLanes, ExclusiveWaitsForRunningReadsAndHoldsLaterOnes) {
  Events events;
  std::atomic<int> reads_running{0};
  LaneHooks hooks;
  hooks.before_exclusive = [&] { events.add("before " + std::to_string(reads_running.load())); };
  hooks.after_exclusive = [&] { events.add("after " + std::to_string(reads_running.load())); };
  CommandLanes lanes({.readers = 2, .workers = 1}, hooks);
  Gate gate;
  for (int r = 0; r < 2; ++r) {
    lanes.post(lanes::read, kNoArgs, [&] {
      ++reads_running;
      gate.wait();
      events.add("first read");
      --reads_running;
    });
  }
  gate.await_waiting(2);
  // Came before the exclusive write while both readers were busy: runs before it.
  lanes.post(lanes::read, kNoArgs, [&] { events.add("queued read"); });
  lanes.post(lanes::exclusive, kNoArgs, [&] { events.add("exclusive"); });
  // Came after it: waits for it even though a reader is free.
  lanes.post(lanes::read, kNoArgs, [&] { events.add("later read"); });
  // Work goes on beside the barrier.
  lanes.post(lanes::work, kNoArgs, [&] { events.add("work"); });
  events.await_count(1);
  EXPECT_EQ(events.all(), std::vector<std::string>{"work"});
  gate.open();
  events.await_count(8);
  auto all = events.all();
  // The earlier reads in any order (the queued one may start as soon as a reader is free), then
  // the barrier, then the later read.
  std::sort(all.begin() + 1, all.begin() + 4);
  EXPECT_EQ(all, (std::vector<std::string>{"work", "first read", "first read", "queued read",
                                           "before 0", "exclusive", "after 0", "later read"}));
}

TEST(CommandLanes, AThrowingCommandAnswersItsErrorAndItsLaneGoesOn) {
  CommandTable table;
  table.add("boom", lanes::work,
            [](AppState&, const Args&) -> Json { throw std::logic_error("kaboom"); });
  table.add("fine", lanes::work, [](AppState&, const Args&) -> Json { return "fine"; });
  AppState state{std::filesystem::path(".")};
  CommandLanes lanes({.readers = 1, .workers = 1}, {});
  auto call = [&](const std::string& name) {
    auto answer = std::make_shared<std::promise<std::string>>();
    lanes.post(table.lane_of(name), kNoArgs, [&, name, answer] {
      try {
        answer->set_value(table.invoke(state, name, kNoArgs).get<std::string>());
      } catch (const CommandError& e) {
        answer->set_value(std::string("error: ") + e.what());
      }
    });
    return answer->get_future();
  };
  auto boom = call("boom");
  auto fine = call("fine");
  EXPECT_EQ(boom.get(), "error: internal error in command `boom`: kaboom");
  EXPECT_EQ(fine.get(), "fine");
  // A job that throws past its command (no answer) leaves the one worker running too.
  lanes.post(lanes::work, kNoArgs, [] { throw std::runtime_error("lost"); });
  EXPECT_EQ(call("fine").get(), "fine");
}

// The backend on its lanes, with its read connections.
class BackendLanes : public testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    backend_->state.open_readers(kReadConnections);
    lanes_ = std::make_unique<CommandLanes>(CommandLanes::Sizes{.readers = 2, .workers = 2},
                                            backend_lane_hooks(*backend_));
  }
  void TearDown() override { lanes_.reset(); }

  // Posts a command on its lane; the future holds its value, or "error: ..." as a string.
  std::future<Json> post(const std::string& name, const Json& args = Json::object()) {
    auto answer = std::make_shared<std::promise<Json>>();
    lanes_->post(backend_->table.lane_of(name), args, [this, name, args, answer] {
      try {
        answer->set_value(backend_->invoke(name, args));
      } catch (const CommandError& e) {
        answer->set_value(std::string("error: ") + e.what());
      }
    });
    return answer->get_future();
  }
  Json call(const std::string& name, const Json& args = Json::object()) {
    return post(name, args).get();
  }
  std::size_t hits(const std::string& word) {
    Json found = call("db_search_messages", {{"query", word}});
    EXPECT_TRUE(found.is_array()) << found;
    return found.is_array() ? found.size() : 0;
  }

  std::unique_ptr<CommandLanes> lanes_;
};

TEST_F(BackendLanes, ReadsRunOnReadOnlyConnectionsAndSeeEveryAnsweredWrite) {
  std::promise<std::string> refused;
  lanes_->post(lanes::read, Json::object(), [&] {
    refused.set_value(testing::error_of([&] {
      backend_->state.with_db([](db::Database& db) {
        try {
          db.conn().exec("CREATE TABLE scratch (x)");
        } catch (const db::SqliteError& e) {
          fail("{}", e.what());
        }
      });
    }));
  });
  EXPECT_EQ(refused.get_future().get(), "attempt to write a readonly database");

  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(call("db_set_app_setting", {{"key", "k"}, {"value", std::to_string(i)}}), Json());
    ASSERT_EQ(call("db_get_app_setting", {{"key", "k"}}), std::to_string(i));
  }
}

TEST_F(BackendLanes, AWriteIssuedAfterAnotherIsAppliedAfterItWhileTheReadersAreBusy) {
  // The jobs hold the gate: the last read below needs only one reader, so the other may still be
  // leaving the gate when this test returns.
  auto gate = std::make_shared<Gate>();
  for (int r = 0; r < 2; ++r) lanes_->post(lanes::read, Json::object(), [gate] { gate->wait(); });
  gate->await_waiting(2);
  std::vector<std::future<Json>> writes;
  for (int i = 0; i < 50; ++i) {
    writes.push_back(post("db_set_app_setting", {{"key", "k"}, {"value", std::to_string(i)}}));
  }
  for (auto& w : writes) ASSERT_EQ(w.get(), Json());  // answered while both readers wait
  gate->open();
  EXPECT_EQ(call("db_get_app_setting", {{"key", "k"}}), "49");
}

// Identity switches are exclusive: the readers drop the search index before one and take it
// again, under the new key, after it; a search issued after an answered switch sees it.
TEST_F(BackendLanes, IdentitySwitchesReachTheReadersBeforeAnyLaterRead) {
  auto index = [&](const std::string& id, const std::string& text) {
    return call(
        "db_index_message",
        {{"message",
          {{"messageId", id}, {"plaintextBody", text}, {"senderName", "a"}, {"timestamp", 1}}}});
  };
  const std::string locked = std::string("error: ") + db::kSearchLockedError;
  EXPECT_EQ(call("db_search_messages", {{"query", "x"}}), locked);
  ASSERT_EQ(call("setup_identity", {{"username", "alice"},
                                    {"password", fx("alice", "password")},
                                    {"displayName", "Alice"}}),
            Json());
  ASSERT_EQ(index("m1", "periwinkle"), Json());
  EXPECT_EQ(hits("periwinkle"), 1u);

  // Reads queued behind the reset run after it: the index is gone for them.
  auto reset = post("reset_identity");
  auto after_reset = post("db_search_messages", {{"query", "periwinkle"}});
  EXPECT_EQ(reset.get(), Json());
  EXPECT_EQ(after_reset.get(), locked);

  ASSERT_EQ(
      call("setup_identity",
           {{"username", "bob"}, {"password", fx("bob", "password")}, {"displayName", "Bob"}}),
      Json());
  EXPECT_EQ(hits("periwinkle"), 0u);  // a new index, under Bob's key
  ASSERT_EQ(index("m2", "marigold"), Json());
  EXPECT_EQ(hits("marigold"), 1u);
  // Every reader follows, not only the one that took the search (the lanes are idle now).
  for (std::size_t r = 0; r < backend_->state.reader_count(); ++r) {
    AppState::ReaderScope scope(backend_->state, r);
    EXPECT_EQ(backend_->invoke("db_search_messages", {{"query", "marigold"}}).size(), 1u);
  }
}

TEST_F(BackendLanes, APoisonedDatabaseLockFailsReadsAsItFailsWrites) {
  try {
    backend_->state.with_db([](db::Database&) -> int { throw std::runtime_error("broken"); });
  } catch (const std::runtime_error&) {
  }
  const std::string expected =
      "error: database lock failed: poisoned lock: another task failed inside";
  EXPECT_EQ(call("db_get_app_setting", {{"key", "k"}}), expected);
  EXPECT_EQ(call("db_set_app_setting", {{"key", "k"}, {"value", "v"}}), expected);
}

}  // namespace
}  // namespace lumafern
