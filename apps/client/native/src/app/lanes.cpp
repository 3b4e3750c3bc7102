/*
 * Runs posted jobs on threads of its own. One writer thread takes writes in arrival order, readers
 * run side by side, and workers take the rest, keeping jobs of the same strand in order. post
 * files a job under the one mutex that guards the queues, and the loops run jobs outside it. An
 * exclusive write waits for the reads that came before it and holds back later ones. stop drops
 * what is queued, lets running jobs finish and joins the threads.
 */
#include "app/lanes.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lumafern {

namespace {

// A job that fails is reported and the lane goes on: one command never takes its lane down.
void run_guarded(const CommandLanes::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::cerr << "[lanes] a job failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[lanes] a job failed" << std::endl;
  }
}

}  // namespace

struct CommandLanes::Impl {
  struct Write {
    Job job;
    bool exclusive;
    // Drawn from arrivals, which reads and writes share, so that positions in the two queues can
    // be compared.
    std::uint64_t seq;
  };
  struct Read {
    Job job;
    std::uint64_t seq;
  };
  struct Work {
    Job job;
    std::optional<std::string> strand;
  };

  LaneHooks hooks;
  std::mutex mutex;
  std::condition_variable writer_wake, reader_wake, worker_wake, readers_idle;
  std::deque<Write> writes;
  std::deque<Read> reads;
  std::deque<Work> work;
  // Strands with a job queued or running: the jobs waiting behind it, in arrival order.
  std::map<std::string, std::deque<Job>> strands;
  std::size_t reads_running = 0;
  // Arrival numbers of the exclusive writes queued or running, oldest first: a read that came
  // after the oldest waits until it is done; one that came before runs first.
  std::deque<std::uint64_t> exclusives;
  std::uint64_t arrivals = 0;
  bool stopping = false;

  // With exclusive write 5 pending, read 4 is due and read 6 waits. Checking the front is enough,
  // as reads are queued in arrival order.
  bool read_due() const {
    return !reads.empty() && (exclusives.empty() || reads.front().seq < exclusives.front());
  }
  std::vector<std::thread> threads;

  void writer_loop() {
    for (;;) {
      Write item;
      {
        std::unique_lock lock(mutex);
        writer_wake.wait(lock, [&] { return stopping || !writes.empty(); });
        if (stopping) return;
        item = std::move(writes.front());
        writes.pop_front();
        // The write has left its queue, but its number stays in exclusives, so later reads remain
        // held back. The wait releases the mutex, which lets the earlier reads drain.
        if (item.exclusive) {
          // The reads that came before it run first; later ones wait (read_due).
          readers_idle.wait(lock, [&] {
            return stopping ||
                   (reads_running == 0 && (reads.empty() || reads.front().seq > item.seq));
          });
          if (stopping) return;
        }
      }
      // An ordinary write runs alongside reads and needs neither the hooks nor the wait.
      if (!item.exclusive) {
        run_guarded(item.job);
        continue;
      }
      // The hooks are guarded too: an exception here must not skip the pop below, or later reads
      // would wait forever.
      if (hooks.before_exclusive) run_guarded(hooks.before_exclusive);
      run_guarded(item.job);
      if (hooks.after_exclusive) run_guarded(hooks.after_exclusive);
      {
        std::lock_guard lock(mutex);
        // The front is this write's own number, since a single thread runs the writes in arrival
        // order.
        exclusives.pop_front();
      }
      // Several reads may have become due at once, so all readers are woken.
      reader_wake.notify_all();
    }
  }

  void reader_loop(std::size_t index) {
    // Both reader hooks run on the reader's own thread, around its whole loop, so they suit
    // per-thread setup and teardown.
    if (hooks.enter_reader) run_guarded([&] { hooks.enter_reader(index); });
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        reader_wake.wait(lock, [&] { return stopping || read_due(); });
        if (stopping) break;
        job = std::move(reads.front().job);
        reads.pop_front();
        // Counted under the same lock as the pop, so the writer cannot find a read that is neither
        // queued nor running.
        ++reads_running;
      }
      run_guarded(job);
      // The job and what it captured are destroyed before the count drops, hence before an
      // exclusive write can start.
      job = nullptr;
      bool idle = false;
      {
        std::lock_guard lock(mutex);
        idle = --reads_running == 0;
      }
      if (idle) readers_idle.notify_all();
    }
    if (hooks.leave_reader) run_guarded([&] { hooks.leave_reader(index); });
  }

  void worker_loop() {
    for (;;) {
      Work item;
      {
        std::unique_lock lock(mutex);
        worker_wake.wait(lock, [&] { return stopping || !work.empty(); });
        if (stopping) return;
        item = std::move(work.front());
        work.pop_front();
      }
      run_guarded(item.job);
      // Likewise destroyed before the next job of its strand can be queued.
      item.job = nullptr;
      if (!item.strand) continue;
      std::lock_guard lock(mutex);
      auto it = strands.find(*item.strand);
      if (it == strands.end()) continue;  // stopped meanwhile
      // An entry with nothing waiting marked the strand as busy while its job ran; erasing it
      // makes the strand idle.
      if (it->second.empty()) {
        strands.erase(it);
      } else {
        // The strand's next job joins the back of the queue, so a long strand takes turns with
        // other work.
        work.push_back({std::move(it->second.front()), std::move(item.strand)});
        it->second.pop_front();
        worker_wake.notify_one();
      }
    }
  }
};

std::size_t CommandLanes::default_workers() {
  // hardware_concurrency may return 0 when the count is unknown; the floor of 4 covers that.
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

CommandLanes::CommandLanes(LaneHooks hooks) : CommandLanes(Sizes{}, std::move(hooks)) {}

CommandLanes::CommandLanes(Sizes sizes, LaneHooks hooks) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.hooks = std::move(hooks);
  i.threads.emplace_back([&i] { i.writer_loop(); });
  // At least one reader is started even for a size of zero, as queued reads would otherwise never
  // run.
  for (std::size_t r = 0; r < std::max<std::size_t>(1, sizes.readers); ++r) {
    i.threads.emplace_back([&i, r] { i.reader_loop(r); });
  }
  for (std::size_t w = 0; w < std::max<std::size_t>(1, sizes.workers); ++w) {
    i.threads.emplace_back([&i] { i.worker_loop(); });
  }
}

CommandLanes::~CommandLanes() {
  stop();
}

void CommandLanes::post(const LaneSpec& spec, const Json& args, Job job) {
  Impl& i = *impl_;
  // Without a post_main hook, main jobs fall through to the write lane below.
  if (spec.lane == Lane::main && i.hooks.post_main) {
    i.hooks.post_main(std::move(job));
    return;
  }
  std::unique_lock lock(i.mutex);
  if (i.stopping) return;
  switch (spec.lane) {
    case Lane::main:
    case Lane::write: {
      // The number and the queue entry are made under one lock, which keeps the queues sorted by
      // arrival.
      std::uint64_t seq = i.arrivals++;
      if (spec.exclusive) i.exclusives.push_back(seq);
      i.writes.push_back({std::move(job), spec.exclusive, seq});
      lock.unlock();
      i.writer_wake.notify_one();
      return;
    }
    case Lane::read:
      i.reads.push_back({std::move(job), i.arrivals++});
      lock.unlock();
      i.reader_wake.notify_one();
      return;
    case Lane::work:
      break;
  }
  std::optional<std::string> strand;
  if (spec.in_order) strand = std::string("=") + spec.in_order;
  if (spec.ordered_by && args.is_object()) {
    auto it = args.find(spec.ordered_by);
    if (it != args.end() && it->is_string()) {
      // A string argument replaces the in_order key. The null byte separates name from value, so
      // "a" with "bc" and "ab" with "c" give different strands.
      strand = std::string(spec.ordered_by) + '\0' + it->get<std::string>();
    }
  }
  if (strand) {
    // A fresh entry means the strand was idle. If A, B and C arrive on one strand, A goes to the
    // work queue while B and C wait here until worker_loop moves them on, one at a time.
    auto [it, fresh] = i.strands.try_emplace(*strand);
    if (!fresh) {
      it->second.push_back(std::move(job));
      return;
    }
  }
  i.work.push_back({std::move(job), std::move(strand)});
  lock.unlock();
  i.worker_wake.notify_one();
}

void CommandLanes::stop() {
  Impl& i = *impl_;
  std::deque<Impl::Write> writes;
  std::deque<Impl::Read> reads;
  std::deque<Impl::Work> work;
  std::map<std::string, std::deque<Job>> strands;
  {
    std::lock_guard lock(i.mutex);
    // Makes a repeated call harmless, such as the destructor's after an explicit stop.
    if (i.stopping && i.threads.empty()) return;
    i.stopping = true;
    writes.swap(i.writes);
    reads.swap(i.reads);
    work.swap(i.work);
    strands.swap(i.strands);
  }
  i.writer_wake.notify_all();
  i.reader_wake.notify_all();
  i.worker_wake.notify_all();
  i.readers_idle.notify_all();
  // Waits for running jobs to finish, so stop must not be called from a job: its thread would be
  // joining itself.
  for (auto& t : i.threads) t.join();
  i.threads.clear();
  // The dropped jobs are destroyed here, outside the lock.
}

}  // namespace lumafern
