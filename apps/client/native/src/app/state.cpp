#include "app/state.h"

#include <cstdlib>
#include <string_view>

#include "app/config.h"

namespace lumafern {

AppState::AppState(DataDirFn data_dir) : data_dir_(std::move(data_dir)) {}

AppState::AppState(std::filesystem::path data_dir)
    : data_dir_([dir = std::move(data_dir)] { return dir; }) {}

AppState::~AppState() = default;

void AppState::register_db(db::Database database) {
  if (db_) throw InternalError("DbState registered twice");
  db_ = std::make_unique<PoisonLock<db::Database>>(std::move(database));
}

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::filesystem::path resolve_data_dir() {
  if (const char* dir = std::getenv("LUMAFERN_DATA_DIR"); dir && valid_utf8(dir)) {
    return std::filesystem::path(dir);
  }
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return ".";
  }
  return base / config::kAppIdentifier;
}

}  // namespace lumafern
