#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace lumafern::shell {

// The command thread: jobs posted from any thread run one at a time, in the order they were
// posted, on the thread that calls run(). Every backend command goes through here, so commands
// never run concurrently and each sees the effects of every command answered before it.
class CommandQueue {
 public:
  using Job = std::function<void()>;

  // Thread-safe. Jobs posted after stop() are dropped.
  void post(Job job);

  // Runs jobs until stop(); returns after the job that is running then has finished. Jobs still
  // waiting are dropped.
  void run();

  // Thread-safe; may be called from inside a job.
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
};

}  // namespace lumafern::shell
