// Round trips of a small command while a slow one runs, on the command lanes.
//
//   ninja -C build lumafern_bench
//   ./build/apps/client/native/lumafern_bench --benchmark_filter=Lanes
//
// A probe (`db_get_migration_version`, a read) is issued every 2 ms, without waiting for the
// answers of earlier probes, while a slow command runs: a 200 MiB `hash_file` (work), a
// 10000-message sync apply (two `db_add_messages` of 5000, the page's batch, on the writer) or
// an updater download from a server that accepts and never answers (work; the server lets go
// after the probing window). Each probe's round trip is from its posting to its answer; p50 and
// p99 are reported in ms. "Alone" probes with nothing beside. The "OneThread" runs put every
// command on the writer, as one command thread would run them: the figures to compare with.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "app/lanes.h"
#include "app/run.h"
#include "crypto/base64.h"
#include "db/message_store.h"
#include "scratch_dir.h"
#include "shell/plugins.h"
#include "shell/updater.h"

namespace lumafern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeEvery = std::chrono::milliseconds(2);
constexpr auto kAloneWindow = std::chrono::seconds(1);
constexpr auto kStallWindow = std::chrono::seconds(3);

using bench::ScratchDir;

// The 200 MiB file, made once.
const fs::path& big_file() {
  static ScratchDir* dir = new ScratchDir;
  static fs::path path = [] {
    fs::path p = dir->path() / "big.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    for (int i = 0; i < 200; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

// A release server on 127.0.0.1: answers the manifest, then accepts the archive's download and
// never answers it, until stop().
class StalledReleaseServer {
 public:
  StalledReleaseServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StalledReleaseServer() { stop(); }

  std::string manifest_url() const { return fmt::format("http://127.0.0.1:{}/latest.json", port_); }

  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      std::string request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (request.find("latest.json") != std::string::npos) {
        std::string body = Json{
            {"version", "99.0.0"},
            {"platforms",
             {{shell::updater::platform_key(),
               {{"url", fmt::format("http://127.0.0.1:{}/lumafern.tar.gz", port_)},
                {"signature",
                 "none"}}}}}}.dump();
        std::string answer = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body.size(), body);
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
      } else {
        std::lock_guard lock(mutex_);
        held_.push_back(fd);  // the download: accepted, never answered
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
  std::atomic<bool> stopped_{false};
};

// A minisign public key file (its text in base64, as the build settings hold it); the download
// never gets as far as a signature.
std::string bench_public_key() {
  std::vector<std::uint8_t> key = {'E', 'd'};
  key.resize(42, 7);
  std::string file = "untrusted comment: bench key\n" + crypto::to_base64(key) + "\n";
  return crypto::to_base64(std::vector<std::uint8_t>(file.begin(), file.end()));
}

struct NoProcess : shell::ProcessControl {
  void request_exit(int) override {}
  void request_restart() override {}
};

// A backend with its readers and lanes; `one_thread` runs every command on the writer.
struct LaneBench {
  explicit LaneBench(bool single, shell::updater::Settings settings = {})
      : one_thread(single),
        updater(std::move(settings), dir.path() / "prefix" / "lib" / "lumafern" / "lumafern") {
    backend.state.register_db(db::open_database({dir.path(), {}}, log));
    backend.state.open_readers(kReadConnections);
    fs::create_directories(dir.path() / "prefix" / "lib" / "lumafern");
    std::ofstream(dir.path() / "prefix" / "lib" / "lumafern" / "lumafern") << "";
    shell::register_plugin_commands(backend.table, process, updater);
    lanes = std::make_unique<CommandLanes>(CommandLanes::Sizes{}, backend_lane_hooks(backend));
  }
  ~LaneBench() { lanes.reset(); }

  // Posts a command on its lane; the future is set when it has answered (its error ignored).
  std::future<void> post(const std::string& name, Json args) {
    auto done = std::make_shared<std::promise<void>>();
    LaneSpec lane = one_thread ? lanes::write : backend.table.lane_of(name);
    lanes->post(lane, args, [this, name, args = std::move(args), done] {
      try {
        backend.call(name, args);
      } catch (const CommandError&) {
      }
      done->set_value();
    });
    return done->get_future();
  }

  bool one_thread;
  ScratchDir dir;
  std::ostringstream log;
  Backend backend{dir.path()};
  NoProcess process;
  shell::updater::Updater updater;
  std::unique_ptr<CommandLanes> lanes;
};

// Probes every kProbeEvery until `busy` says the slow work is over (and for `at_least`), then
// waits for every probe's answer. Returns the round trips in ms.
std::vector<double> probe(LaneBench& b, const std::function<bool()>& busy,
                          Clock::duration at_least) {
  std::vector<std::shared_ptr<std::atomic<std::int64_t>>> done_ns;
  std::vector<Clock::time_point> sent;
  std::vector<std::future<void>> answers;
  auto start = Clock::now();
  auto next = start;
  do {
    auto at = Clock::now();
    auto finished = std::make_shared<std::atomic<std::int64_t>>(0);
    auto done = std::make_shared<std::promise<void>>();
    LaneSpec lane =
        b.one_thread ? lanes::write : b.backend.table.lane_of("db_get_migration_version");
    b.lanes->post(lane, Json::object(), [&b, finished, done] {
      b.backend.call("db_get_migration_version", Json::object());
      finished->store(Clock::now().time_since_epoch().count());
      done->set_value();
    });
    sent.push_back(at);
    done_ns.push_back(finished);
    answers.push_back(done->get_future());
    next += kProbeEvery;
    std::this_thread::sleep_until(next);
  } while (busy() || Clock::now() - start < at_least);
  for (auto& a : answers) a.wait();
  std::vector<double> ms;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Clock::time_point end{Clock::duration(done_ns[i]->load())};
    ms.push_back(std::chrono::duration<double, std::milli>(end - sent[i]).count());
  }
  return ms;
}

void report(benchmark::State& state, std::vector<double> ms, double slow_ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
  state.counters["probes"] = static_cast<double>(ms.size());
  state.counters["slow_ms"] = slow_ms;
}

bool running(const std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void LanesAlone(benchmark::State& state) {
  for (auto _ : state) {
    LaneBench b(state.range(0) == 1);
    report(state,
           probe(
               b, [] { return false; }, kAloneWindow),
           0);
  }
}

void LanesHashFile(benchmark::State& state) {
  const fs::path& file = big_file();
  for (auto _ : state) {
    LaneBench b(state.range(0) == 1);
    auto start = Clock::now();
    auto hashed = b.post("hash_file", {{"path", file.string()}});
    std::atomic<double> slow_ms{0};
    auto ms = probe(b,
                    [&] {
                      if (running(hashed)) return true;
                      if (slow_ms == 0)
                        slow_ms =
                            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                      return false;
                    },
                    {});
    report(state, std::move(ms), slow_ms);
  }
}

void LanesSyncApply(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::string body;
  for (int i = 0; i < 25; ++i) body += fmt::format("{:08x}", static_cast<std::uint32_t>(rng()));
  std::vector<Json> batches;
  for (int batch = 0; batch < 2; ++batch) {
    Json messages = Json::array();
    for (int i = 0; i < 5000; ++i) {
      int n = batch * 5000 + i;
      messages.push_back({{"id", fmt::format("01HZZ{:021d}", n)},
                          {"senderPeerId", "a1f0"},
                          {"senderName", "Alice"},
                          {"recipientPeerId", "b2e1"},
                          {"body", body},
                          {"timestamp", 1700000000000 + n},
                          {"encrypted", true}});
    }
    batches.push_back({{"messages", std::move(messages)}});
  }
  for (auto _ : state) {
    LaneBench b(state.range(0) == 1);
    auto start = Clock::now();
    b.post("db_add_messages", batches[0]);
    auto applied = b.post("db_add_messages", batches[1]);
    std::atomic<double> slow_ms{0};
    auto ms = probe(b,
                    [&] {
                      if (running(applied)) return true;
                      if (slow_ms == 0)
                        slow_ms =
                            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                      return false;
                    },
                    {});
    report(state, std::move(ms), slow_ms);
  }
}

void LanesStalledUpdater(benchmark::State& state) {
  for (auto _ : state) {
    StalledReleaseServer server;
    auto settings = shell::updater::compiled_settings();
    settings.endpoint = server.manifest_url();
    settings.pubkey = bench_public_key();
    LaneBench b(state.range(0) == 1, settings);
    Json handle;
    try {
      handle = b.backend.invoke("plugin:updater|check", Json::object());
    } catch (const CommandError& e) {
      state.SkipWithError(e.what());
      return;
    }
    if (!handle.is_object()) {
      state.SkipWithError("the release server's manifest was not offered");
      return;
    }
    auto start = Clock::now();
    auto download = b.post("plugin:updater|download_and_install", {{"rid", handle["rid"]}});
    // Probes for the window, then the server lets the download go (it fails at once).
    std::thread release([&] {
      std::this_thread::sleep_until(start + kStallWindow);
      server.stop();
    });
    auto ms = probe(b, [&] { return Clock::now() - start < kStallWindow; }, {});
    release.join();
    download.wait();
    report(state, std::move(ms), std::chrono::duration<double, std::milli>(kStallWindow).count());
  }
}

// Arg 0: the lanes; arg 1: every command on one thread.
BENCHMARK(LanesAlone)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LanesHashFile)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LanesSyncApply)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LanesStalledUpdater)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumafern
