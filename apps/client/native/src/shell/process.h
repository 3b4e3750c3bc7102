#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumafern::shell {

// One running instance per data directory: an exclusive lock on "lumafern.lock" in it, held
// for the life of the process (released by the kernel when the process ends or execs).
class InstanceLock {
 public:
  // Throws std::runtime_error when the directory cannot be used; returns an unlocked object
  // (locked() false) when another process holds the lock.
  explicit InstanceLock(const std::filesystem::path& data_dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The Chromium command line of the app window.
struct WindowOptions {
  std::string chromium;  // executable (a path or a name looked up in PATH)
  std::string url;
  std::filesystem::path profile_dir;
  int width = 0;
  int height = 0;
  std::vector<std::string> extra_flags;
};
std::vector<std::string> chromium_command(const WindowOptions& options);

// Lets the app's own page (`origin`, "http://127.0.0.1:PORT") use the microphone and the camera
// without asking: the window's profile keeps per-origin content settings in Default/Preferences,
// which Chromium reads when it starts. The grants of earlier starts (other loopback ports) are
// dropped; everything else in the file is kept. A file that is not JSON is left alone (false).
// Throws std::runtime_error when the file cannot be written.
bool grant_media_permissions(const std::filesystem::path& profile_dir, const std::string& origin);

// The executable a name resolves to (searching PATH for a bare name), or empty.
std::string find_executable(const std::string& name);

// Starts a child process with the signal mask cleared, no inherited descriptors beyond 0-2,
// and its output appended to `log_file` (when given). Throws std::runtime_error.
// The child is sent SIGTERM when the calling *thread* ends (the kernel's parent-death signal
// follows the thread that forked, not the process), so call this from a thread that lives as
// long as the process, such as the main thread; then the child goes with the process however
// it ends, SIGKILL included.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log_file);

}  // namespace lumafern::shell
