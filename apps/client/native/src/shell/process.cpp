/*
 * Guards the data directory with a file lock, prepares a Chromium profile and starts child
 * processes. chromium_command builds an argument vector of the form spawn() takes, and
 * find_executable turns a bare program name into a path. grant_media_permissions has to finish
 * before the browser starts, because Chromium reads the preferences file at that moment. The
 * functions share no state; the lock lasts as long as the descriptor that InstanceLock holds.
 */
#include "shell/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "app/json.h"

namespace lumafern::shell {

InstanceLock::InstanceLock(const std::filesystem::path& data_dir) {
  auto path = data_dir / "lumafern.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error(
        fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting for the other instance to
  // end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // Another holder is an expected outcome, not an error: fd_ stays -1, so locked() gives false
    // and the destructor closes nothing.
    if (err == EWOULDBLOCK) return;
    throw std::runtime_error(fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
  }
  fd_ = fd;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> chromium_command(const WindowOptions& o) {
  std::vector<std::string> argv{
      o.chromium,
      "--app=" + o.url,
      "--user-data-dir=" + o.profile_dir.string(),
      fmt::format("--window-size={},{}", o.width, o.height),
      "--class=lumafern",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
  };
  argv.insert(argv.end(), o.extra_flags.begin(), o.extra_flags.end());
  return argv;
}

bool grant_media_permissions(const std::filesystem::path& profile_dir, const std::string& origin) {
  // The loopback origins this app's pages had; only the current one keeps a grant.
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  constexpr const char* kSettings[] = {"media_stream_mic", "media_stream_camera"};
  const auto dir = profile_dir / "Default";
  const auto path = dir / "Preferences";
  Json prefs = Json::object();
  if (std::ifstream in{path}) {
    std::stringstream text;
    text << in.rdbuf();
    prefs = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    // Text that does not parse gives a discarded value, which is no object either, so the file
    // stays untouched. A missing file goes on with the empty object above.
    if (!prefs.is_object()) return false;
  }
  Json& exceptions = prefs["profile"]["content_settings"]["exceptions"];
  if (!exceptions.is_object()) exceptions = Json::object();
  for (const char* name : kSettings) {
    Json& entries = exceptions[name];
    if (!entries.is_object()) entries = Json::object();
    for (auto it = entries.begin(); it != entries.end();) {
      if (std::string_view(it.key()).substr(0, kLoopback.size()) == kLoopback) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    entries[origin + ",*"] = Json{{"setting", 1}};
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Written beside the target and renamed over it, so a failed write leaves the old Preferences
  // whole.
  const auto temp = dir / "Preferences.lumafern-tmp";
  {
    std::ofstream out{temp, std::ios::trunc};
    out << prefs.dump();
    // The flush brings a failed open or write to light here, before the rename could put a
    // truncated file in place.
    if (!out.flush()) {
      throw std::runtime_error(fmt::format("cannot write {}", temp.string()));
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  return true;
}

std::string find_executable(const std::string& name) {
  if (name.empty()) return {};
  // A name with a slash is already a path and is not searched for, which matches what execvp does
  // with it.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH element stands for the current directory: in "/usr/bin::/bin" the second
    // element gives "./name".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log_fd = -1;
  if (!log_file.empty()) {
    // A log that cannot be opened does not stop the start: log_fd stays -1 and the child keeps the
    // parent's output.
    log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  // Taken before the fork, so that the child can compare it with getppid() and notice a parent
  // that is already gone.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    if (log_fd >= 0) ::close(log_fd);
    throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(errno)));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    // SIGTERM when the forking thread ends (however the process ends, SIGKILL included); kept
    // across exec. If the parent died before this, the child was already reparented and the
    // signal will never come: give up instead of starting an orphan.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The child has its own copy of this descriptor, so the parent gives up the one it opened.
  if (log_fd >= 0) ::close(log_fd);
  return pid;
}

}  // namespace lumafern::shell
