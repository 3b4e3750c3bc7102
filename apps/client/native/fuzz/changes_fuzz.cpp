// Fuzz target: db_apply_changes, the command that merges another device's change feed, with
// fuzzed change lists (needs the cr-sqlite extension; scripts/fuzz skips this target without it).
//
// The input drives a FuzzedDataProvider that writes up to kMaxChanges changes as the feed carries
// them. Each field is either taken from what a real feed holds (the packed keys, columns and site
// of the messages already stored, the table name, versions near the current ones) or made up
// (any text, any bytes as a blob literal, any number), so that the merge is reached with
// plausible rows as well as with garbage. Every input starts from a copy of the same database:
// three messages, one deleted.
//
// Properties: applying, and then reading the result back the ways the frontend does
// (db_get_all_messages, db_get_changes_since, db_get_changed_messages with the input's keys,
// db_search_messages), ends in a value or an ordinary error, never an internal fault or a
// poisoned lock; the database passes SQLite's integrity check afterwards.
//
// LUMAFERN_FUZZ_SHOW=1 prints each input's change list (for reading a saved crash).
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "fuzz_support.h"

namespace {

using namespace lumafern;
namespace fs = std::filesystem;

constexpr std::size_t kMaxChanges = 16;

struct Target {
  fs::path extension;
  fs::path tmpl;
  fs::path data;
  // What the template's own feed holds.
  std::vector<std::string> pks;
  std::vector<std::string> cids;
  std::string site_id;
  std::int64_t db_version = 0;
};

Target& target() {
  static Target t;
  return t;
}

db::Database open_db(const fs::path& dir) {
  static std::ostringstream log;
  log.str("");
  auto db = db::open_database({dir, {target().extension}}, log);
  // The search index open, as after an unlock, so that indexing and search run.
  constexpr std::array<std::uint8_t, db::kSearchKeySize> kKey{};
  db.open_search(kKey);
  return db;
}

Json message(const std::string& id, std::int64_t timestamp) {
  return {{"id", id},
          {"senderPeerId", std::string(64, 'a')},
          {"senderName", "Ann"},
          {"recipientPeerId", std::string(64, 'b')},
          {"body", "hello " + id},
          {"timestamp", timestamp}};
}

template <typename T>
const T& pick(FuzzedDataProvider& in, const std::vector<T>& from) {
  return from[in.ConsumeIntegralInRange<std::size_t>(0, from.size() - 1)];
}

std::string blob_literal(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out + "'";
}

Json value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeIntegral<std::int64_t>();
    case 2:
      return in.ConsumeFloatingPoint<double>();
    case 3:
      return blob_literal(in.ConsumeRandomLengthString(64));  // a blob travels as X'…'
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

std::int64_t version(FuzzedDataProvider& in, std::int64_t near) {
  if (in.ConsumeBool()) return near + in.ConsumeIntegralInRange<std::int64_t>(-2, 3);
  return in.ConsumeIntegral<std::int64_t>();
}

Json change(FuzzedDataProvider& in, const Target& t) {
  Json c = Json::object();
  c["table"] = in.ConsumeIntegralInRange<int>(0, 7) ? "messages" : in.ConsumeRandomLengthString(16);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
      c["pk"] = pick(in, t.pks);
      break;
    case 2:
      c["pk"] = blob_literal(in.ConsumeRandomLengthString(32));
      break;
    default:
      c["pk"] = in.ConsumeRandomLengthString(32);
  }
  c["cid"] =
      in.ConsumeIntegralInRange<int>(0, 3) ? pick(in, t.cids) : in.ConsumeRandomLengthString(16);
  c["val"] = value(in);
  c["colVersion"] = version(in, 1);
  c["dbVersion"] = version(in, t.db_version);
  c["siteId"] = in.ConsumeIntegralInRange<int>(0, 3)
                    ? (in.ConsumeBool() ? std::string(32, 'A') : t.site_id)
                    : in.ConsumeRandomLengthString(40);
  c["cl"] = version(in, 1);
  c["seq"] = version(in, 0);
  return c;
}

// Runs a command; an ordinary error is a fine answer, an internal fault is not.
std::optional<Json> call(Backend& backend, std::string_view cmd, const Json& args) {
  try {
    return backend.invoke(cmd, args);
  } catch (const CommandError& e) {
    if (std::string_view(e.what()).starts_with("internal error in command")) {
      std::fprintf(stderr, "internal fault: %s\n", e.what());
      std::abort();
    }
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Target& t = target();
  std::error_code ec;
  for (const auto& candidate : db::default_extension_candidates()) {
    if (fs::is_regular_file(candidate, ec)) {
      t.extension = candidate;
      break;
    }
  }
  if (t.extension.empty()) {
    std::fprintf(stderr, "fuzz-changes: the cr-sqlite extension is not built; nothing to fuzz\n");
    std::exit(0);
  }
  t.tmpl = fuzz::scratch_dir() / "template";
  t.data = fuzz::scratch_dir() / "data";
  {
    Backend tmpl(t.tmpl);
    tmpl.state.register_db(open_db(t.tmpl));
    for (int i = 0; i < 3; ++i) {
      tmpl.invoke(
          "db_add_message",
          {{"message", message("01HA000000000000000000000" + std::to_string(i), 1000 + i)}});
    }
    tmpl.invoke("db_delete_single_message", {{"id", "01HA0000000000000000000002"}});
    Json feed = tmpl.invoke("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    for (const auto& c : feed) {
      t.pks.push_back(c["pk"]);
      t.cids.push_back(c["cid"]);
      t.db_version = std::max(t.db_version, c["dbVersion"].get<std::int64_t>());
    }
    t.site_id = tmpl.invoke("db_get_site_id", Json::object()).get<std::string>();
    shut_down(tmpl, std::cerr);
  }
  FUZZ_CHECK(!t.pks.empty() && !t.cids.empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Target& t = target();
  std::error_code ec;
  fs::remove_all(t.data, ec);
  fs::copy(t.tmpl, t.data, fs::copy_options::recursive);
  Backend backend(t.data);
  backend.state.register_db(open_db(t.data));

  FuzzedDataProvider in(data, size);
  Json changes = Json::array();
  Json pks = Json::array();
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, kMaxChanges);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    changes.push_back(change(in, t));
    pks.push_back(changes.back()["pk"]);
  }

  static const bool show = std::getenv("LUMAFERN_FUZZ_SHOW") != nullptr;
  if (show)
    std::fprintf(stderr, "changes: %s\n",
                 changes.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  call(backend, "db_apply_changes", {{"changes", changes}});
  call(backend, "db_get_all_messages", Json::object());
  call(backend, "db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
  call(backend, "db_get_changed_messages", {{"pks", pks}});
  call(backend, "db_search_messages", {{"query", "\"hello\""}});
  FUZZ_CHECK(!backend.state.db_lock()->poisoned());

  backend.state.with_db([](db::Database& db) {
    db::Stmt check = db.conn().prepare("PRAGMA integrity_check");
    FUZZ_CHECK(check.step() && check.text(0) == "ok");
  });
  std::ostringstream exit_log;
  shut_down(backend, exit_log);
  return 0;
}
