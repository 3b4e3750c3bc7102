// Fuzz target: the text codecs every command leans on. Each is checked against an independent
// decoder of the same format, so that a wrong answer fails as surely as a crash:
//   hex (crypto/hex.h) against libsodium's decoder, and SQLite's unhex() as this backend
//     registers it (db/sqlite.cpp) against crypto::from_hex;
//   Base64 (crypto/base64.h) against libsodium's decoder;
//   UTF-8 validation (crypto/utf8.h) against the JSON library's and ICU's, and the JSON string
//     writer (app/json_text.h) against Json::dump, which it promises to match byte for byte.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/json_text.h"
#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/utf8.h"
#include "db/sqlite.h"
#include "files/files.h"
#include "fuzz_support.h"

namespace {

using namespace lumafern;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

void check_hex(std::string_view text) {
  const auto error = crypto::hex_error(text);
  try {
    Bytes decoded = crypto::from_hex(text);
    FUZZ_CHECK(!error);
    FUZZ_CHECK(decoded.size() * 2 == text.size());
    // Lower-case digits come back exactly; any case decodes like libsodium does.
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    FUZZ_CHECK(crypto::to_hex(decoded) == lower);
    crypto::SecretBuffer secret = crypto::secret_from_hex(text);
    FUZZ_CHECK(Bytes(secret.data(), secret.data() + secret.size()) == decoded);
  } catch (const crypto::HexError& e) {
    FUZZ_CHECK(error && *error == e.what());
  }
  // Every byte string survives the trip through hex.
  const Bytes raw = bytes_of(text);
  const std::string hex = crypto::to_hex(raw);
  FUZZ_CHECK(hex.size() == raw.size() * 2);
  FUZZ_CHECK(crypto::from_hex(hex) == raw);
}

// SELECT unhex(?1[, ?2]) on an in-memory connection.
std::optional<Bytes> sql_unhex(db::Connection& conn, std::string_view x,
                               std::optional<std::string_view> ignore) {
  db::Stmt stmt = conn.prepare(ignore ? "SELECT unhex(?1, ?2)" : "SELECT unhex(?1)");
  stmt.bind(1, x);
  if (ignore) stmt.bind(2, *ignore);
  FUZZ_CHECK(stmt.step());
  if (stmt.is_null(0)) return std::nullopt;
  return stmt.blob(0);
}

void check_unhex(std::string_view text, std::string_view ignore) {
  // SQLite's text functions read their argument up to a NUL, so a text holding one is no
  // independent reference here.
  if (text.find('\0') != std::string_view::npos || ignore.find('\0') != std::string_view::npos) {
    return;
  }
  static db::Connection conn = db::Connection::open(":memory:");
  auto plain = sql_unhex(conn, text, std::nullopt);
  FUZZ_CHECK(plain.has_value() == !crypto::hex_error(text));
  if (plain) FUZZ_CHECK(*plain == crypto::from_hex(text));
  // With separators: a byte of `ignore` is skipped where a digit pair would start; anything
  // else there must be a pair of digits. SQLite reads the separators as UTF-8 characters, so the
  // byte-wise model holds for ASCII separators only.
  for (char c : ignore) {
    if (static_cast<unsigned char>(c) >= 0x80) return;
  }
  auto is_digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto separated = sql_unhex(conn, text, ignore);
  std::string digits;
  bool ok = true;
  for (std::size_t i = 0; ok && i < text.size();) {
    if (!is_digit(text[i])) {
      ok = ignore.find(text[i]) != std::string_view::npos;
      ++i;
    } else if (i + 1 < text.size() && is_digit(text[i + 1])) {
      digits.append(text.substr(i, 2));
      i += 2;
    } else {
      ok = false;
    }
  }
  FUZZ_CHECK(separated.has_value() == ok);
  if (separated) FUZZ_CHECK(*separated == crypto::from_hex(digits));
}

void check_base64(std::string_view text) {
  const Bytes raw = bytes_of(text);
  const std::string encoded = crypto::to_base64(raw);
  FUZZ_CHECK(encoded.size() == (raw.size() + 2) / 3 * 4);
  Bytes decoded(raw.size() + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  FUZZ_CHECK(sodium_base642bin(decoded.data(), decoded.size(), encoded.data(), encoded.size(),
                               nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) == 0);
  FUZZ_CHECK(end == encoded.data() + encoded.size());
  decoded.resize(length);
  FUZZ_CHECK(decoded == raw);
}

void check_utf8(std::string_view text) {
  const bool valid = !crypto::utf8_error(text);
  // The JSON library refuses to write invalid UTF-8 unless told to replace it.
  bool json_valid = true;
  try {
    (void)Json(std::string(text)).dump();
  } catch (const Json::type_error&) {
    json_valid = false;
  }
  FUZZ_CHECK(valid == json_valid);
  // ICU's conversion with replacement changes exactly the invalid texts.
  const std::string lossy = files::lossy_utf8(std::string(text));
  FUZZ_CHECK(valid == (lossy == text));
  FUZZ_CHECK(!crypto::utf8_error(lossy));

  std::string written = "prefix";
  append_json_string(written, text);
  const std::string expected =
      Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  FUZZ_CHECK(written == "prefix" + expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte, when there is one, names the separators of unhex(X, Y): up to three bytes
  // taken from the input's end.
  std::string_view ignore;
  if (!input.empty()) {
    std::size_t n = static_cast<std::uint8_t>(input.front()) % 4;
    n = std::min(n, input.size() - 1);
    ignore = input.substr(input.size() - n);
  }
  check_hex(input);
  check_unhex(input, ignore);
  check_base64(input);
  check_utf8(input);
  return 0;
}
