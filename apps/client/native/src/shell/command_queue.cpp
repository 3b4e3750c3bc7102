/*
 * Waiting jobs sit in one deque that post() fills and run() empties, with a single mutex guarding
 * both the deque and the stop flag.
 */
#include "shell/command_queue.h"

namespace lumafern::shell {

void CommandQueue::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CommandQueue::run() {
  for (;;) {
    Job job;
    std::deque<Job> dropped;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      if (stopped_) {
        dropped.swap(jobs_);
        lock.unlock();
        return;  // `dropped` is destroyed outside the lock
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Called with the mutex released, so a job may itself call post() or stop() without
    // deadlocking.
    job();
  }
}

void CommandQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

bool CommandQueue::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace lumafern::shell
