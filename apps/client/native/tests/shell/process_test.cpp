// Child processes of the shell: a child started by spawn goes with the process that started it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/json.h"
#include "shell/process.h"
#include "test_support.h"

namespace lumafern::shell {
namespace {

// Makes this process the reaper of its orphaned descendants for the life of the object, so a
// grandchild whose parent died can be waited for here, with its status.
class SubreaperScope {
 public:
  SubreaperScope() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Kills and reaps a process left running by a test that ended early.
struct KillOnExit {
  pid_t pid = -1;
  ~KillOnExit() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Waits up to `deadline` for child `pid` to end; its wait status, or nullopt.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(Spawn, ChildIsTerminatedWhenItsParentIsKilled) {
  SubreaperScope reaper;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);

  // The helper starts `sleep` with spawn, reports its pid and waits to be killed. Should the
  // test end early, the helper goes first, so `sleep` is reparented here and can be reaped.
  KillOnExit child_guard;
  KillOnExit helper_guard;
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::close(fds[0]);
    pid_t child = -1;
    try {
      child = spawn({"sleep", "1000"}, {});
    } catch (...) {
    }
    if (::write(fds[1], &child, sizeof child) != sizeof child) ::_exit(1);
    for (;;) ::pause();
  }
  helper_guard.pid = helper;
  ::close(fds[1]);
  pid_t child = -1;
  ssize_t n = ::read(fds[0], &child, sizeof child);
  ::close(fds[0]);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0) << "the helper could not spawn sleep";
  child_guard.pid = child;
  // Killed before the exec, the child would end by giving up instead (see spawn): wait until
  // it runs `sleep`, so what ends it below is the parent-death signal.
  auto running_sleep = [child] {
    std::ifstream comm(fmt::format("/proc/{}/comm", child));
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !running_sleep() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running_sleep()) << "the child never ran sleep";

  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  int helper_status = 0;
  ASSERT_EQ(::waitpid(helper, &helper_status, 0), helper);
  helper_guard.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(helper_status) && WTERMSIG(helper_status) == SIGKILL);

  // Orphaned, `sleep` is reparented to this process and ends by the parent-death signal.
  auto status = wait_for_exit(child, std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the spawned child outlived its parent";
  child_guard.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
      << (WIFSIGNALED(*status) ? "killed by signal " : "exited with ")
      << (WIFSIGNALED(*status) ? WTERMSIG(*status) : WEXITSTATUS(*status));
}

// The window's profile: the app's origin may use the microphone and the camera.

Json read_prefs(const std::filesystem::path& profile) {
  std::ifstream in{profile / "Default" / "Preferences"};
  return Json::parse(in);
}

TEST(MediaPermissions, NewProfileGrantsMicrophoneAndCameraToTheOrigin) {
  lumafern::testing::TempDir dir;
  ASSERT_TRUE(grant_media_permissions(dir.path(), "http://127.0.0.1:4100"));
  auto exceptions = read_prefs(dir.path())["profile"]["content_settings"]["exceptions"];
  for (const char* name : {"media_stream_mic", "media_stream_camera"}) {
    EXPECT_EQ(exceptions[name], Json::parse(R"({"http://127.0.0.1:4100,*": {"setting": 1}})"))
        << name;
  }
}

TEST(MediaPermissions, ReplacesEarlierPortsAndKeepsEverythingElse) {
  lumafern::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Default");
  std::ofstream(dir.path() / "Default" / "Preferences") << R"({
    "browser": {"window_placement": {"left": 10}},
    "profile": {"content_settings": {"exceptions": {
      "media_stream_mic": {"http://127.0.0.1:3000,*": {"setting": 1},
                           "https://example.org:443,*": {"setting": 2}},
      "notifications": {"http://127.0.0.1:3000,*": {"setting": 1}}}}}})";
  ASSERT_TRUE(grant_media_permissions(dir.path(), "http://127.0.0.1:4100"));
  auto prefs = read_prefs(dir.path());
  EXPECT_EQ(prefs["browser"]["window_placement"]["left"], 10);
  auto exceptions = prefs["profile"]["content_settings"]["exceptions"];
  EXPECT_EQ(exceptions["media_stream_mic"], Json::parse(R"({
    "https://example.org:443,*": {"setting": 2},
    "http://127.0.0.1:4100,*": {"setting": 1}})"));
  EXPECT_EQ(exceptions["media_stream_camera"].size(), 1u);
  EXPECT_EQ(exceptions["notifications"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Default" / "Preferences.lumafern-tmp"));
}

TEST(MediaPermissions, LeavesAFileThatIsNotJsonAlone) {
  lumafern::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Default");
  std::ofstream(dir.path() / "Default" / "Preferences") << "{not json";
  EXPECT_FALSE(grant_media_permissions(dir.path(), "http://127.0.0.1:4100"));
  std::ifstream in{dir.path() / "Default" / "Preferences"};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{not json");
}

}  // namespace
}  // namespace lumafern::shell
