// Store and file command benchmarks.
//
//   ninja -C build lumafern_bench
//   ./build/apps/client/native/lumafern_bench --benchmark_filter='Store|File'
//
// AddMessage/* compares db_add_message through the command table with the same INSERT through
// the raw SQLite API, on databases opened the same way. "Durable" uses the shipped settings
// (WAL, synchronous FULL: every commit waits for the disk); "NoSync" turns syncing off on both
// sides so the command's own overhead shows. AddMessages/* is db_add_messages with a full batch
// (one commit for all of it).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/run.h"
#include "db/message_store.h"
#include "files/files.h"
#include "scratch_dir.h"

namespace lumafern {
namespace {

namespace fs = std::filesystem;

using bench::ScratchDir;

// A backend on its own scratch database.
struct BenchBackend {
  ScratchDir dir;
  std::ostringstream log;
  Backend backend{dir.path()};

  BenchBackend() { backend.state.register_db(db::open_database({dir.path(), {}}, log)); }

  template <typename Fn>
  decltype(auto) with_db(Fn&& fn) {
    return backend.state.with_db(std::forward<Fn>(fn));
  }
  void exec(const std::string& sql) {
    with_db([&](db::Database& d) { d.conn().exec(sql); });
  }
};

std::string message_id(std::int64_t n) {
  return fmt::format("01HZZ{:021d}", n);
}

// An encrypted-looking body: 200 hex digits.
std::string hex_body(std::mt19937_64& rng) {
  std::string body;
  body.reserve(200);
  for (int i = 0; i < 25; ++i) body += fmt::format("{:08x}", static_cast<std::uint32_t>(rng()));
  return body;
}

constexpr const char* kAlice = "a1f0c6d2e3b4a5968778695a4b3c2d1e0f1a2b3c4d5e6f708192a3b4c5d6e7f8";
constexpr const char* kBob = "b2e1d7c3f4a5b6079889706b5c4d3e2f1a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d";

constexpr const char* kRawInsert =
    "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, "
    "timestamp, encrypted, message_type, reply_to, expires_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

void set_sync(BenchBackend& b, bool durable) {
  b.exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF");
}

void AddMessageCommand(benchmark::State& state, bool durable) {
  BenchBackend b;
  set_sync(b, durable);
  std::mt19937_64 rng(1);
  std::string body = hex_body(rng);
  std::int64_t n = 0;
  for (auto _ : state) {
    // JSON in (the argument object), JSON out (the boolean result).
    Json args = {{"message",
                  {{"id", message_id(n)},
                   {"senderPeerId", kAlice},
                   {"senderName", "Alice"},
                   {"recipientPeerId", kBob},
                   {"body", body},
                   {"timestamp", 1700000000000 + n},
                   {"encrypted", true}}}};
    Json out = b.backend.invoke("db_add_message", args);
    benchmark::DoNotOptimize(out);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}

void AddMessageRaw(benchmark::State& state, bool durable) {
  BenchBackend b;
  set_sync(b, durable);
  std::mt19937_64 rng(1);
  std::string body = hex_body(rng);
  b.with_db([&](db::Database& d) {
    sqlite3* db = d.conn().raw();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kRawInsert, -1, &stmt, nullptr);
    std::int64_t n = 0;
    for (auto _ : state) {
      std::string id = message_id(n);
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, kAlice, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, "Alice", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, kBob, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 5, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 6, 1700000000000 + n);
      sqlite3_bind_int(stmt, 7, 1);
      sqlite3_bind_text(stmt, 8, "text", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 9, "", -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 10, 0);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      benchmark::DoNotOptimize(sqlite3_changes(db));
      sqlite3_reset(stmt);
      ++n;
    }
    sqlite3_finalize(stmt);
  });
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(AddMessageCommand, Durable, true)->Name("StoreAddMessage/Command/Durable");
BENCHMARK_CAPTURE(AddMessageRaw, Durable, true)->Name("StoreAddMessage/RawSqlite/Durable");
BENCHMARK_CAPTURE(AddMessageCommand, NoSync, false)->Name("StoreAddMessage/Command/NoSync");
BENCHMARK_CAPTURE(AddMessageRaw, NoSync, false)->Name("StoreAddMessage/RawSqlite/NoSync");

// db_add_messages through the command table: history synchronisation's batch of the largest
// size taken, new ids every time, with the shipped (durable) settings. Items are messages.
void StoreAddMessagesBatch(benchmark::State& state) {
  BenchBackend b;
  set_sync(b, true);
  std::mt19937_64 rng(1);
  std::string body = hex_body(rng);
  const auto batch = static_cast<std::int64_t>(db::kMaxMessageBatch);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json messages = Json::array();
    for (std::int64_t i = 0; i < batch; ++i, ++n) {
      messages.push_back({{"id", message_id(n)},
                          {"senderPeerId", kAlice},
                          {"senderName", "Alice"},
                          {"recipientPeerId", kBob},
                          {"body", body},
                          {"timestamp", 1700000000000 + n},
                          {"encrypted", true}});
    }
    Json args = {{"messages", std::move(messages)}};
    state.ResumeTiming();
    Json out = b.backend.invoke("db_add_messages", args);
    if (out.size() != db::kMaxMessageBatch) state.SkipWithError("not every message was added");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(StoreAddMessagesBatch)
    ->Name("StoreAddMessages/Command/Durable/5000")
    ->Unit(benchmark::kMillisecond);

// Fills `messages` with n rows of one conversation in one transaction.
void fill_messages(BenchBackend& b, std::int64_t n) {
  std::mt19937_64 rng(2);
  b.with_db([&](db::Database& d) {
    db::Transaction tx(d.conn());
    auto stmt = d.conn().prepare(kRawInsert);
    for (std::int64_t i = 0; i < n; ++i) {
      stmt.reset();
      stmt.bind_all(message_id(i), i % 2 ? kAlice : kBob, i % 2 ? "Alice" : "Bob",
                    i % 2 ? kBob : kAlice, hex_body(rng), 1700000000000 + i, std::int64_t{1},
                    "text", "", std::int64_t{0});
      stmt.run();
    }
    tx.commit();
  });
}

BenchBackend& all_messages_backend() {
  static BenchBackend* b = [] {
    auto* backend = new BenchBackend;
    fill_messages(*backend, 50000);
    return backend;
  }();
  return *b;
}

void StoreGetAllMessages(benchmark::State& state) {
  auto& b = all_messages_backend();
  for (auto _ : state) {
    // End to end: the command's reply as the bridge sends it (rendered straight to text).
    std::string text = b.backend.call("db_get_all_messages", Json::object()).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(StoreGetAllMessages)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// For comparison: the same rows built into a JSON document and serialised by the library.
void StoreGetAllMessagesAsDocument(benchmark::State& state) {
  auto& b = all_messages_backend();
  for (auto _ : state) {
    Json rows = Json::array();
    b.with_db([&](db::Database& d) {
      auto stmt = d.conn().prepare(
          "SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, "
          "encrypted, message_type, reply_to, edited, edited_at, delivered, expires_at "
          "FROM messages ORDER BY id");
      while (stmt.step()) {
        rows.push_back(Json{{"id", stmt.text(0)},
                            {"senderPeerId", stmt.text(1)},
                            {"senderName", stmt.text(2)},
                            {"recipientPeerId", stmt.text(3)},
                            {"body", stmt.text(4)},
                            {"timestamp", stmt.int64(5)},
                            {"encrypted", stmt.int64(6) != 0},
                            {"messageType", stmt.text(7)},
                            {"replyTo", stmt.text(8)},
                            {"edited", stmt.int64(9) != 0},
                            {"editedAt", stmt.int64(10)},
                            {"deliveryStatus", stmt.int64(11)},
                            {"expiresAt", stmt.int64(12)}});
      }
    });
    std::string text = rows.dump(-1, ' ', false, Json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(StoreGetAllMessagesAsDocument)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The search index's key in these benchmarks.
constexpr std::array<std::uint8_t, db::kSearchKeySize> kBenchSearchKey = {
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// Each search benchmark runs on the encrypted index (Encrypted, as the app keeps it) and on the
// same index left in the clear (Plain, as it was kept before it was encrypted), to show what the
// encryption costs.
enum class Index { Plain, Encrypted };
void open_bench_search(db::Database& d, Index kind) {
  d.open_search(kBenchSearchKey, kind == Index::Plain);
}

// 100 000 indexed messages, 30 s apart. Words are drawn from a 5000-word vocabulary with a
// Zipf-like distribution, 12 words per message, so "w0" occurs in three messages of four, "w40"
// in about one in thirty and "w3000" in a few dozen. The rows are written as db_index_message
// writes them (rowids from the message time), in one transaction.
BenchBackend* make_search_backend(Index kind) {
  auto* backend = new BenchBackend;
  std::mt19937_64 rng(3);
  std::vector<double> weights(5000);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  backend->with_db([&](db::Database& d) {
    open_bench_search(d, kind);
    db::Transaction tx(d.conn());
    for (std::int64_t i = 0; i < 100000; ++i) {
      std::string body;
      for (int w = 0; w < 12; ++w) body += fmt::format("w{} ", word(rng));
      db::insert_index_row(d.conn(), {message_id(i), body, i % 2 ? "Alice Example" : "Bob Example",
                                      1700000000000 + i * 30000});
    }
    tx.commit();
  });
  return backend;
}
BenchBackend& search_backend(Index kind) {
  static BenchBackend* plain = nullptr;
  static BenchBackend* encrypted = nullptr;
  BenchBackend*& b = kind == Index::Plain ? plain : encrypted;
  if (b == nullptr) b = make_search_backend(kind);
  return *b;
}

void StoreSearchMessages(benchmark::State& state, Index kind, const char* query) {
  auto& b = search_backend(kind);
  Json args = {{"query", query}, {"limit", 20}};
  std::size_t hits = 0;
  for (auto _ : state) {
    Json out = b.backend.invoke("db_search_messages", args);
    hits = out.size();
    benchmark::DoNotOptimize(out);
  }
  auto matches = b.with_db([&](db::Database& d) {
    auto stmt = d.conn().prepare("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1");
    stmt.bind(1, query);
    stmt.step();
    return stmt.int64(0);
  });
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["matching_rows"] = static_cast<double>(matches);
}

// As the search box sends them: quoted words, the last one a prefix ("w4" starts w4, w40..w49,
// w400..w499 and w4000..w4999).
#define SEARCH_BENCHMARKS(KIND)                                                                \
  BENCHMARK_CAPTURE(StoreSearchMessages, KIND##_Rare, Index::KIND, "w3000")                    \
      ->Unit(benchmark::kMillisecond)                                                          \
      ->Repetitions(5)                                                                         \
      ->ReportAggregatesOnly(true);                                                            \
  BENCHMARK_CAPTURE(StoreSearchMessages, KIND##_Uncommon, Index::KIND, "w40")                  \
      ->Unit(benchmark::kMillisecond)                                                          \
      ->Repetitions(5)                                                                         \
      ->ReportAggregatesOnly(true);                                                            \
  BENCHMARK_CAPTURE(StoreSearchMessages, KIND##_TwoWords, Index::KIND, "w40 w7")               \
      ->Unit(benchmark::kMillisecond)                                                          \
      ->Repetitions(5)                                                                         \
      ->ReportAggregatesOnly(true);                                                            \
  BENCHMARK_CAPTURE(StoreSearchMessages, KIND##_Common, Index::KIND, "w0")                     \
      ->Unit(benchmark::kMillisecond)                                                          \
      ->Repetitions(5)                                                                         \
      ->ReportAggregatesOnly(true);                                                            \
  BENCHMARK_CAPTURE(StoreSearchMessages, KIND##_Prefix, Index::KIND, "\"w4\"*")                \
      ->Unit(benchmark::kMillisecond)                                                          \
      ->Repetitions(5)                                                                         \
      ->ReportAggregatesOnly(true);                                                            \
  BENCHMARK_CAPTURE(StoreSearchMessages, KIND##_TwoWordsTyped, Index::KIND, "\"w40\" \"w7\"*") \
      ->Unit(benchmark::kMillisecond)                                                          \
      ->Repetitions(5)                                                                         \
      ->ReportAggregatesOnly(true)
SEARCH_BENCHMARKS(Plain);
SEARCH_BENCHMARKS(Encrypted);

// db_index_message with 100 000 rows already indexed (runs after the searches, as it adds and
// changes rows). NewId indexes ids never seen; Reindex gives existing messages new text;
// ReindexUnchanged indexes existing messages again with the text they already have.
Json index_args(const std::string& id, const std::string& body, std::int64_t ts) {
  return {{"message",
           {{"messageId", id},
            {"plaintextBody", body},
            {"senderName", "Alice Example"},
            {"timestamp", ts}}}};
}

void StoreIndexMessageNewId(benchmark::State& state, Index kind) {
  auto& b = search_backend(kind);
  std::int64_t n = 0;
  for (auto _ : state) {
    Json args = index_args(fmt::format("extra-{}", n++), "w1 w2 w3 w40 w500 w3000", 1);
    benchmark::DoNotOptimize(b.backend.invoke("db_index_message", args));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(StoreIndexMessageNewId, Plain, Index::Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StoreIndexMessageNewId, Encrypted, Index::Encrypted)
    ->Unit(benchmark::kMicrosecond);

void StoreIndexMessageReindex(benchmark::State& state, Index kind) {
  auto& b = search_backend(kind);
  std::int64_t n = 0;
  for (auto _ : state) {
    // Walks through the original rows, each time with a body it has not had before.
    Json args = index_args(message_id(n % 100000), fmt::format("w1 w2 edited{} w40", n), n);
    ++n;
    benchmark::DoNotOptimize(b.backend.invoke("db_index_message", args));
  }
}
BENCHMARK_CAPTURE(StoreIndexMessageReindex, Plain, Index::Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StoreIndexMessageReindex, Encrypted, Index::Encrypted)
    ->Unit(benchmark::kMicrosecond);

void StoreIndexMessageReindexUnchanged(benchmark::State& state) {
  auto& b = search_backend(Index::Encrypted);
  const Json args = index_args(message_id(77777), "w1 w2 unchanged w40", 5);
  b.backend.invoke("db_index_message", args);
  for (auto _ : state) benchmark::DoNotOptimize(b.backend.invoke("db_index_message", args));
}
BENCHMARK(StoreIndexMessageReindexUnchanged)->Unit(benchmark::kMicrosecond);

// What unlocking adds: attaching the index of 100 000 rows (key check, schema read) on a
// database opened at start-up.
void StoreOpenSearchIndex(benchmark::State& state, Index kind) {
  auto& b = search_backend(kind);
  std::ostringstream log;
  Backend fresh{b.dir.path()};
  fresh.state.register_db(db::open_database({b.dir.path(), {}}, log));
  fresh.state.with_db([&](db::Database& d) {
    for (auto _ : state) {
      open_bench_search(d, kind);
      state.PauseTiming();
      d.close_search();
      state.ResumeTiming();
    }
  });
}
BENCHMARK_CAPTURE(StoreOpenSearchIndex, Plain, Index::Plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StoreOpenSearchIndex, Encrypted, Index::Encrypted)->Unit(benchmark::kMillisecond);

// The first db_index_message on a freshly opened index of 100 000 rows (it builds the row map).
void StoreIndexMessageFirstCall(benchmark::State& state, Index kind) {
  auto& b = search_backend(kind);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ostringstream log;
    Backend fresh{b.dir.path()};
    fresh.state.register_db(db::open_database({b.dir.path(), {}}, log));
    fresh.state.with_db([&](db::Database& d) { open_bench_search(d, kind); });
    Json args = index_args(message_id(n++ % 100000), "w1 w2 first call w40", 7);
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh.invoke("db_index_message", args));
  }
}
BENCHMARK_CAPTURE(StoreIndexMessageFirstCall, Plain, Index::Plain)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(StoreIndexMessageFirstCall, Encrypted, Index::Encrypted)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void FileReadChunk(benchmark::State& state) {
  ScratchDir dir;
  const fs::path file = dir.path() / "payload.bin";
  constexpr std::size_t kFileBytes = 16 << 20;
  {
    std::mt19937_64 rng(4);
    std::string data(kFileBytes, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(file, std::ios::binary) << data;
  }
  Backend backend{dir.path()};
  std::uint64_t offset = 0;
  for (auto _ : state) {
    Json args = {{"path", file.string()},
                 {"offset", offset},
                 {"length", std::uint64_t{files::kMaxChunkBytes}}};
    Json out = backend.invoke("read_file_chunk", args);
    benchmark::DoNotOptimize(out);
    offset = (offset + files::kMaxChunkBytes) % kFileBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files::kMaxChunkBytes));
}
BENCHMARK(FileReadChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lumafern
