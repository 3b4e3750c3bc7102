#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/json.h"

namespace lumafern {

// Where a command runs. Every command names its lane where it is registered:
//   write      the one writer thread, in arrival order: every command that changes the database
//              (or both reads and writes it), and any command whose lane is in doubt.
//   read       a small pool of threads, each with a read-only connection of its own (WAL lets
//              them read beside the writer); commands of this lane start in arrival order.
//   work       a pool of threads sized to the machine, for slow work that does not touch the
//              database (hashing, sealing, files, the updater's network); started in arrival
//              order. With `ordered_by`, commands that carry the same value of that argument
//              run one at a time, in arrival order (the chunks of one transfer); with
//              `in_order`, every command of that name runs one at a time (the updater's).
//   main       the process's main thread, one at a time (the native dialogs, whose toolkit
//              belongs to the thread that first used it, and the process commands).
// `exclusive` (write lane only) also waits for every running read to finish and holds the
// readers until it is done: identity switches, which attach and detach the search index.
enum class Lane { write, read, work, main };

struct LaneSpec {
  Lane lane = Lane::write;
  bool exclusive = false;
  const char* ordered_by = nullptr;
  const char* in_order = nullptr;
};

namespace lanes {
inline constexpr LaneSpec write{Lane::write};
inline constexpr LaneSpec exclusive{Lane::write, true};
inline constexpr LaneSpec read{Lane::read};
inline constexpr LaneSpec work{Lane::work};
inline constexpr LaneSpec main{Lane::main};
constexpr LaneSpec work_ordered_by(const char* argument) {
  return LaneSpec{Lane::work, false, argument, nullptr};
}
constexpr LaneSpec work_in_order(const char* name) {
  return LaneSpec{Lane::work, false, nullptr, name};
}
}  // namespace lanes

// What the lanes ask of the state around them (all optional).
struct LaneHooks {
  // On each read thread as it starts and before it ends (binds its read connection).
  std::function<void(std::size_t reader)> enter_reader;
  std::function<void(std::size_t reader)> leave_reader;
  // On the writer thread around an exclusive command, while no read runs.
  std::function<void()> before_exclusive;
  std::function<void()> after_exclusive;
  // Runs a main-lane job on the main thread; without it main-lane jobs run on the writer.
  std::function<void(std::function<void()>)> post_main;
};

// The threads that run commands. Jobs are posted from any thread; each job runs to its end and
// hands its own answer back, so answers go out as each command finishes. Queues are not bounded
// here: the bridge bounds what each socket may have waiting.
class CommandLanes {
 public:
  using Job = std::function<void()>;

  struct Sizes {
    std::size_t readers = 2;
    std::size_t workers = default_workers();
  };
  // The machine's cores, and at least 4: some work waits on the network, not the processor.
  static std::size_t default_workers();

  explicit CommandLanes(LaneHooks hooks = {});
  CommandLanes(Sizes sizes, LaneHooks hooks);
  ~CommandLanes();
  CommandLanes(const CommandLanes&) = delete;
  CommandLanes& operator=(const CommandLanes&) = delete;

  // Queues `job` on its lane; `args` gives the value of `ordered_by`. Dropped after stop().
  void post(const LaneSpec& spec, const Json& args, Job job);

  // Drops what waits, lets running jobs finish and joins every thread. Idempotent; not from a
  // job.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumafern
