// The executable and the load tool as a user runs them.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "load_client.h"
#include "test_support.h"

extern char** environ;

namespace lumafern::signaling::testing {
namespace {

// Plain handles without a destructor: whoever calls spawn() has to close out and reap pid, which
// the tests do with close() and wait_exit().
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Takes the arguments by value because argv needs mutable char pointers that stay valid until
// posix_spawn returns. args[0] must be a path, as posix_spawn does not search PATH.
Child spawn(std::vector<std::string> args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept its write end open, read_line would see no end of file after the child
  // exits.
  close(pipefd[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  child.out = pipefd[0];
  return child;
}

// Reads one byte at a time so that nothing after the newline is consumed. Polling in steps of 50
// ms lets the deadline be checked; on timeout or end of file the caller gets the partial line.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char ch;
    if (read(fd, &ch, 1) != 1) break;
    if (ch == '\n') return line;
    line.push_back(ch);
  }
  return line;
}

// Exit status, or -1 when the child did not end in time.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child ended by a signal is reported as 128, whichever signal it was.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(10ms);
  }
  // Kills and reaps a child that hangs, so that it does not outlive the test or stay a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(SignalingProcess, PortZeroPrintsThePortServesAndStopsOnSigterm) {
  Child child = spawn({LUMAFERN_SIGNALING_BIN, "--port", "0", "--log-level", "warn"});
  std::string line = read_line(child.out, 5000ms);
  close(child.out);
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  ASSERT_GT(port, 0);

  EXPECT_EQ(Json::parse(http_get(port, "/health").body),
            Json::parse(R"({"nodes":1,"peers":0,"mailboxEnvelopes":0,"mailboxBytes":0})"));
  WsClient c(port);
  register_client(c, Identity::make());
  EXPECT_EQ(Json::parse(http_get(port, "/health").body)["peers"], 1);

  kill(child.pid, SIGTERM);
  // 0 means the process handled the signal and exited by itself; dying from SIGTERM's default
  // action would give 128.
  EXPECT_EQ(wait_exit(child.pid, 5000ms), 0);
}

TEST(SignalingProcess, BadFlagsExitWithStatusTwo) {
  Child child = spawn({LUMAFERN_SIGNALING_BIN, "--port", "not-a-port"});
  close(child.out);
  EXPECT_EQ(wait_exit(child.pid, 5000ms), 2);
}

TEST(SignalingLoadTool, ShortRunRegistersEveryoneAndRelays) {
  TestServer server;
  load::Options o;
  o.port = server.port();
  o.clients = 40;
  o.rate = 400;  // 20 pairs at 20 signals per second: inside the default rate limit
  o.duration_s = 1.0;
  o.register_timeout_s = 10;
  o.quiet = true;
  load::Report r = load::run(o);
  EXPECT_EQ(r.registered, 40u) << r.first_error;
  EXPECT_EQ(r.failed, 0u) << r.first_error;
  EXPECT_EQ(r.errors, 0u) << r.first_error;
  // 400 signals per second for one second aim at about 400, so half of that leaves room for a slow
  // machine.
  EXPECT_GT(r.received, 200u);
  EXPECT_EQ(r.received, r.sent);
  EXPECT_GT(r.latency_p50_us, 0);
}

}  // namespace
}  // namespace lumafern::signaling::testing
