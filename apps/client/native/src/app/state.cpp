#include "app/state.h"

#include <cstdlib>
#include <string_view>

#include "app/config.h"
#include "crypto/utf8.h"

namespace lumafern {

AppState::AppState(DataDirFn data_dir) : data_dir_(std::move(data_dir)) {}

AppState::AppState(std::filesystem::path data_dir)
    : data_dir_([dir = std::move(data_dir)] { return dir; }) {}

AppState::~AppState() = default;

void AppState::register_db(db::Database database) {
  if (db_) throw InternalError("DbState registered twice");
  db_ = std::make_unique<PoisonLock<db::Database>>(std::move(database));
}

std::filesystem::path resolve_data_dir() {
  if (const char* dir = std::getenv("LUMAFERN_DATA_DIR"); dir && !crypto::utf8_error(dir)) {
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
