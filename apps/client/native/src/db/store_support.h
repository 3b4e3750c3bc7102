#pragma once

// Helpers shared by the store commands: the clock, list queries with their error texts, and
// argument decoding the generic decoders do not cover.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/args.h"
#include "app/errors.h"
#include "app/json.h"
#include "app/reply.h"
#include "app/state.h"
#include "db/sqlite.h"

namespace lumafern::db {

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
inline std::int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Prepares a list query ("prepare failed: {}") and binds its values ("query failed: {}").
template <typename BindFn>
Stmt prepare_query(Connection& conn, std::string_view sql, BindFn&& bind_fn) {
  Stmt stmt;
  try {
    stmt = conn.prepare(sql);
  } catch (const SqliteError& e) {
    fail("prepare failed: {}", e.what());
  }
  try {
    bind_fn(stmt);
  } catch (const SqliteError& e) {
    fail("query failed: {}", e.what());
  }
  return stmt;
}

// Runs a list query, reading every row with row_fn ("row read failed: {}"). The first failure
// ends the whole command.
template <typename BindFn, typename RowFn>
Json query_list(Connection& conn, std::string_view sql, BindFn&& bind_fn, RowFn&& row_fn) {
  Stmt stmt = prepare_query(conn, sql, std::forward<BindFn>(bind_fn));
  Json out = Json::array();
  try {
    while (stmt.step()) out.push_back(row_fn(stmt));
  } catch (const SqliteError& e) {
    fail("row read failed: {}", e.what());
  }
  return out;
}

template <typename RowFn>
Json query_list(Connection& conn, std::string_view sql, RowFn&& row_fn) {
  return query_list(
      conn, sql, [](Stmt&) {}, std::forward<RowFn>(row_fn));
}

// Runs one writing statement with bound values; a failure becomes `format` with SQLite's text.
template <typename... Ts>
void run_statement(Connection& conn, const char* error_format, std::string_view sql,
                   const Ts&... values) {
  try {
    Stmt stmt = conn.prepare(sql);
    stmt.bind_all(values...);
    stmt.run();
  } catch (const SqliteError& e) {
    throw CommandError(fmt::format(fmt::runtime(error_format), e.what()));
  }
}

// The body of a store command: runs fn(Database&) under the database lock and turns its
// result into JSON (nothing becomes null).
template <typename Fn>
Reply db_command(AppState& state, Fn&& fn) {
  return state.with_db([&](Database& db) -> Reply {
    using Result = std::invoke_result_t<Fn, Database&>;
    if constexpr (std::is_void_v<Result>) {
      fn(db);
      return Json();
    } else if constexpr (std::is_same_v<Result, Reply>) {
      return fn(db);
    } else {
      return Json(fn(db));
    }
  });
}

// A signed 32-bit integer argument.
struct I32 {
  std::int32_t value;
};

// A record field that may be absent (then `fallback`), but when present must have the right
// type: a null where a value is expected is an error, not the default.
template <typename T>
T field_or(const Json& object, const char* name, T fallback) {
  auto it = object.find(name);
  if (it == object.end()) return fallback;
  return Decoder<T>::decode(*it);
}

}  // namespace lumafern::db

namespace lumafern {

template <>
struct Decoder<db::I32> {
  static db::I32 decode(const Json& v) {
    if (!v.is_number_integer()) type_mismatch(v, "i32");
    bool fits = v.is_number_unsigned()
                    ? v.get<std::uint64_t>() <=
                          static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                    : (v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                       v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) throw DecodeError(fmt::format("invalid value: {}, expected i32", describe_json(v)));
    return {static_cast<std::int32_t>(v.get<std::int64_t>())};
  }
};

}  // namespace lumafern
