#include "shell/app.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/config.h"
#include "app/lanes.h"
#include "app/run.h"
#include "shell/command_queue.h"
#include "shell/plugins.h"
#include "shell/process.h"
#include "shell/server.h"
#include "shell/updater.h"

#ifndef LUMAFERN_DEFAULT_SIGNALING_URL
#define LUMAFERN_DEFAULT_SIGNALING_URL "ws://127.0.0.1:7730"
#endif

namespace lumafern::shell {

namespace {

struct Options {
  bool window = true;
  std::string chromium;
};

int usage(std::ostream& out, int status) {
  out << "usage: lumafern [--no-window] [--chromium PATH]\n"
         "  --no-window      serve the app and print LUMAFERN_URL=<url> instead of opening a "
         "window\n"
         "  --chromium PATH  the Chromium executable (default: $LUMAFERN_CHROMIUM or chromium)\n"
         "environment: LUMAFERN_DATA_DIR, LUMAFERN_SIGNALING_URL, LUMAFERN_CHROMIUM,\n"
         "             LUMAFERN_CHROMIUM_FLAGS (extra flags for the window)\n";
  return status;
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::vector<std::string> split_flags(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string flag; in >> flag;) out.push_back(flag);
  return out;
}

class Control : public ProcessControl {
 public:
  explicit Control(CommandQueue& queue) : queue_(queue) {}
  void request_exit(int code) override {
    exit_code = code;
    queue_.stop();
  }
  void request_restart() override {
    restart = true;
    queue_.stop();
  }
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};

 private:
  CommandQueue& queue_;
};

// The time the page gets between its bridge closing and its window being closed: enough for
// the close event to reach its script and for what that does at once (telling its peers) to go
// out; Chromium ending would cut both short.
constexpr auto kPageGrace = std::chrono::milliseconds(300);

// Waits up to `limit` for `flag`; returns it.
bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

// Ends the window's Chromium once its page has had its grace: SIGTERM, then SIGKILL if it has
// not gone after a few seconds.
void close_window(pid_t pid, std::thread& waiter, std::atomic<bool>& exited) {
  if (!wait_for(exited, kPageGrace)) {
    ::kill(pid, SIGTERM);
    if (!wait_for(exited, std::chrono::seconds(5))) ::kill(pid, SIGKILL);
  }
  waiter.join();
}

}  // namespace

int run_app(int argc, char** argv) {
  Options options;
  options.chromium = env_or("LUMAFERN_CHROMIUM", "chromium");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-window") {
      options.window = false;
    } else if (arg == "--chromium" && i + 1 < argc) {
      options.chromium = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      return usage(std::cout, 0);
    } else {
      std::cerr << "lumafern: unknown argument " << arg << '\n';
      return usage(std::cerr, 2);
    }
  }

  // SIGINT and SIGTERM are taken by one thread with sigwait; every other thread (and, until it
  // clears its mask, every child) has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto backend = std::make_unique<Backend>();
  std::filesystem::path data_dir = backend->state.data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    std::cerr << "error while setting up the application: failed to create data dir: "
              << ec.message() << std::endl;
    return 101;
  }
  std::optional<InstanceLock> lock;
  try {
    lock.emplace(data_dir);
  } catch (const std::exception& e) {
    std::cerr << "lumafern: " << e.what() << std::endl;
    return 1;
  }
  if (!lock->locked()) {
    std::cerr << "lumafern is already running with the data directory " << data_dir.string()
              << "; close that window first." << std::endl;
    return 1;
  }

  try {
    set_up(*backend, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "error while setting up the application: " << e.what() << std::endl;
    return 101;
  }

  // The program's own path, read now: an update replaces the file behind /proc/self/exe, and a
  // restart runs what is installed at this path then.
  std::error_code exe_error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  if (exe_error) program = argv[0];
  // An update that a crash interrupted leaves its download and unpacking directories behind.
  if (auto prefix = updater::install_prefix_of(program)) updater::remove_leftovers(*prefix);

  CommandQueue queue;
  Control control(queue);
  updater::Updater updates(updater::compiled_settings(), program);
  register_plugin_commands(backend->table, control, updates);

  ServerOptions server_options;
  server_options.signaling_url = env_or("LUMAFERN_SIGNALING_URL", LUMAFERN_DEFAULT_SIGNALING_URL);
  server_options.on_bridge_open = [] { std::cout << "[shell] bridge connected" << std::endl; };
  Backend* b = backend.get();
  try {
    b->state.open_readers(kReadConnections);
  } catch (const std::exception& e) {
    std::cerr << "error while setting up the application: " << e.what() << std::endl;
    shut_down(*backend, std::cerr);
    return 101;
  }
  // The commands run on their lanes; the main thread (queue) takes the dialogs and the process
  // commands.
  LaneHooks hooks = backend_lane_hooks(*backend);
  hooks.post_main = [&queue](std::function<void()> job) { queue.post(std::move(job)); };
  CommandLanes lanes(std::move(hooks));
  AppServer server(
      std::move(server_options),
      [b, &lanes](std::string_view cmd, const Json& args, std::function<void()> job) {
        lanes.post(b->table.lane_of(cmd), args, std::move(job));
      },
      [b](std::string_view cmd, const Json& args) { return b->call(cmd, args); });
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "lumafern: cannot start the app server: " << e.what() << std::endl;
    lanes.stop();
    shut_down(*backend, std::cerr);
    return 1;
  }

  std::atomic<int> stop_signal{0};
  std::thread([&queue, &stop_signal, stop_signals] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0) {
      stop_signal = sig;
      queue.stop();
      dialogs::dismiss();
    }
  }).detach();

  pid_t window = -1;
  std::thread window_waiter;
  std::atomic<bool> window_exited{false};
  if (options.window) {
    std::string chromium = find_executable(options.chromium);
    if (chromium.empty()) {
      std::cerr << "lumafern: Chromium not found (" << options.chromium
                << "); install it, pass --chromium PATH or set LUMAFERN_CHROMIUM, or run with "
                   "--no-window"
                << std::endl;
      lanes.stop();
      server.stop();
      shut_down(*backend, std::cerr);
      return 1;
    }
    WindowOptions w;
    w.chromium = chromium;
    w.url = server.launch_url();
    w.profile_dir = data_dir / "chromium-profile";
    w.width = config::kWindowWidth;
    w.height = config::kWindowHeight;
    w.extra_flags = split_flags(env_or("LUMAFERN_CHROMIUM_FLAGS", ""));
    if (::geteuid() == 0) {
      // Chromium refuses to start as root with its sandbox on.
      std::cout << "[shell] running as root: the window's Chromium runs without its sandbox"
                << std::endl;
      w.extra_flags.push_back("--no-sandbox");
    }
    std::filesystem::create_directories(w.profile_dir, ec);
    try {
      // Calls need the microphone and the camera: the app's page may use them without a prompt
      // (screen capture still goes through the platform's picker every time).
      if (!grant_media_permissions(w.profile_dir, server.origin())) {
        std::cout << "[shell] the window's Preferences are not JSON; calls will ask for the "
                     "microphone and camera"
                  << std::endl;
      }
    } catch (const std::exception& e) {
      std::cerr << "lumafern: " << e.what() << std::endl;
    }
    try {
      // Started from the main thread, which lives as long as the process: the window's
      // Chromium is sent SIGTERM when this thread ends, so it goes with the process however
      // the process ends (a crash or SIGKILL included). A thread that may end earlier must not
      // call spawn.
      window = spawn(chromium_command(w), w.profile_dir / "chromium.log");
    } catch (const std::exception& e) {
      std::cerr << "lumafern: " << e.what() << std::endl;
      lanes.stop();
      server.stop();
      shut_down(*backend, std::cerr);
      return 1;
    }
    window_waiter =
        std::thread([window, &queue, &window_exited, log = w.profile_dir / "chromium.log"] {
          int status = 0;
          while (::waitpid(window, &status, 0) < 0 && errno == EINTR) {
          }
          window_exited = true;
          if (!queue.stopped() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::cerr << "[shell] the window's Chromium ended with status "
                      << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))
                      << " (its log: " << log.string() << ")" << std::endl;
          }
          queue.stop();
          dialogs::dismiss();
        });
  } else {
    std::cout << "LUMAFERN_URL=" << server.launch_url() << std::endl;
  }

  queue.run();

  // The exit path: let the commands that run finish (what waits is dropped), stop the server,
  // close the window, finalise the change feed, close the database. Stopping the server first
  // closes every bridge WebSocket with a close frame (after the answers already handed over), so
  // the page learns at once that the backend is going away and has a moment to act on it before its
  // window is closed; its reconnections are refused from then on. No command runs after the lanes
  // stopped, so nothing needs the server for the rest of the way.
  lanes.stop();
  server.stop();
  if (window > 0) {
    if (!window_exited)
      close_window(window, window_waiter, window_exited);
    else
      window_waiter.join();
  }
  shut_down(*backend, std::cerr);
  backend.reset();
  lock.reset();

  if (control.restart && stop_signal == 0) {
    std::cout << "[shell] restarting" << std::endl;
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    ::execv(program.c_str(), argv);
    std::cerr << "lumafern: restart failed: " << std::strerror(errno) << std::endl;
    return 1;
  }
  return control.exit_code;
}

}  // namespace lumafern::shell
