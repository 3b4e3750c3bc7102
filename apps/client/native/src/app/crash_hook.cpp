/*
 * Turns crashes into rows of crash_reports by two routes. Uncaught exceptions and faults inside
 * commands go through record_native_panic, which writes to the database at once. A fatal signal
 * cannot use SQLite, so its handler leaves the time and signal number in a small file, and
 * import_pending makes a row of it later. Both routes take their path from install and record
 * nothing before it has run.
 */
#include "app/crash_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "app/config.h"
#include "app/errors.h"

namespace lumafern::crash {

namespace {

std::mutex g_mutex;
std::filesystem::path g_db_path;  // guarded by g_mutex
std::terminate_handler g_previous_terminate = nullptr;
// Set first thing in on_terminate, so that the SIGABRT from the abort that follows does not also
// leave a crash file for the same crash.
std::atomic<bool> g_terminating{false};

// The signal handler may only use what it finds ready: a fixed path buffer.
char g_signal_file[4096] = {0};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

long long now_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// Formats an unsigned number into buf (async-signal-safe); returns its length.
std::size_t format_unsigned(char* buf, unsigned long long value) {
  // A 64-bit number has at most 20 digits. They come out lowest first, so 305 is held as "503" and
  // then reversed; the do-while makes zero print as "0".
  char tmp[32];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

// Runs in signal context, so it keeps to async-signal-safe calls: no allocation, locks or fmt.
// Afterwards the signal is raised again under its default action, so the process still dies of it.
void on_fatal_signal(int sig) {
  if (g_signal_file[0] != '\0' && !g_terminating.load()) {
    // O_TRUNC lets a new crash replace an older file that was not imported.
    int fd = ::open(g_signal_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      char line[64];
      unsigned long long ms =
          static_cast<unsigned long long>(ts.tv_sec) * 1000ULL + ts.tv_nsec / 1000000;
      std::size_t n = format_unsigned(line, ms);
      line[n++] = ' ';
      n += format_unsigned(line + n, static_cast<unsigned>(sig));
      line[n++] = '\n';
      ssize_t ignored = ::write(fd, line, n);
      (void)ignored;
      ::close(fd);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  g_terminating.store(true);
  std::string message = "unknown panic";
  std::string location;
  // terminate can also be called with no exception in flight; the message then stays "unknown
  // panic".
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const InternalError& e) {
      message = e.what();
      location =
          fmt::format("{}:{}:{}", e.where().file_name(), e.where().line(), e.where().column());
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  record_native_panic(message, location);
  // A terminate handler must not return; the abort below covers a previous one that does, or none
  // at all.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

std::filesystem::path pending_file(const std::filesystem::path& db_path) {
  // For example, "app.db" gives "app.db.crash" in the same directory.
  return std::filesystem::path(db_path.string() + ".crash");
}

bool write_report(const std::filesystem::path& db_path, const std::string& id, long long timestamp,
                  const std::string& message, const std::string& location) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  bool ok = false;
  if (sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr) == SQLITE_OK) {
    // Waits up to five seconds for a lock held by another connection before giving up.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "INSERT OR IGNORE INTO crash_reports (id, timestamp, error, stack, app_version, os, "
        "source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'native-panic')";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, timestamp);
      sqlite3_bind_text(stmt, 3, message.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, location.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 5, config::kVersion, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 6, config::kOsFamily, -1, SQLITE_STATIC);
      // An ignored duplicate also ends in SQLITE_DONE, so an id that is already stored returns
      // true.
      ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
  }
  // SQLite usually hands back a handle even when opening fails, so it is closed on both paths.
  sqlite3_close_v2(db);
  return ok;
}

void record_native_panic(const std::string& message, const std::string& location) {
  std::filesystem::path path;
  {
    // The path is copied so that the mutex is not held during the database write, which may wait
    // on a lock.
    std::lock_guard guard(g_mutex);
    path = g_db_path;
  }
  if (path.empty()) return;
  try {
    long long ms = now_ms();
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The id is the time in milliseconds in hex (1000 gives "crash-3e8"), while the timestamp
    // column holds seconds. Reports from the same millisecond share an id, and the first one
    // stays.
    write_report(path, fmt::format("crash-{:x}", ms), seconds < 0 ? 0 : seconds,
                 message.empty() ? "unknown panic" : message, location);
  } catch (...) {
    // A crash report that cannot be written is lost; the hook never fails outward.
  }
}

void import_pending(const std::filesystem::path& db_path) {
  auto file = pending_file(db_path);
  std::ifstream in(file);
  if (!in) return;
  unsigned long long ms = 0;
  int sig = 0;
  in >> ms >> sig;
  in.close();
  // An empty or unreadable file leaves ms at 0 and adds no row. With "1700000000123 11" the
  // timestamp becomes 1700000000 and the message names signal 11.
  if (ms > 0) {
    write_report(db_path, fmt::format("crash-{:x}", ms), static_cast<long long>(ms / 1000),
                 "fatal signal " + signal_name(sig), fmt::format("signal {}", sig));
  }
  std::error_code ec;
  // If the removal fails, the next import derives the same id from the file and the insert ignores
  // it.
  std::filesystem::remove(file, ec);
}

void install(const std::filesystem::path& db_path) {
  {
    std::lock_guard guard(g_mutex);
    g_db_path = db_path;
  }
  std::string signal_file = pending_file(db_path).string();
  // The comparison is strict to leave room for the terminating null. A longer path is not copied,
  // and the buffer keeps what it held.
  if (signal_file.size() < sizeof(g_signal_file)) {
    memcpy(g_signal_file, signal_file.c_str(), signal_file.size() + 1);
  }
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // On a second install the previous handler is on_terminate itself; storing it would make it call
  // itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // The handler is reset on entry, so a repeat of the same signal inside it takes the default
    // action instead of looping.
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace lumafern::crash
