#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace dovex::orvo::common {

// Runs callables on a pool of threads.
class Executor {
 public:
  virtual ~Executor() = default;

  // Starts the threads. 0.
  virtual int Start() = 0;
  // Stops accepting tasks and tells the threads to end once the queue is
  // drained; does not wait.
  virtual void Stop() = 0;
  // Stop, then waits until every thread has ended. Every task that DoExecute
  // accepted has run by then.
  virtual void Join() = 0;

  // Queues `func`. `file` and `line` name the submitter for the slow-task
  // warning; the characters of `file` are not copied, so pass a literal. An
  // empty `file` makes the executor record the submitter's stack instead.
  // True when queued: the task will run. False when the executor is not
  // running (not started, or stopped): `func` is then left with the caller.
  // The task must not throw.
  virtual bool DoExecute(const std::string_view& file, int line, std::function<void()>&& func) = 0;
};

// Thread counts of a dynamic executor: `min_threads` always run (a manager
// among them when min < max), up to `max_threads` under load.
struct DynamicExecutorOptions {
  uint32_t min_threads;
  uint32_t max_threads;
};

// Corrects the counts in place for `hardware_threads` hardware threads (cap =
// that count limited to 64): a min of 0 or above cap becomes 2, a max of 0 or
// above cap becomes cap, and a max below min becomes min. Null is a failed
// check.
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options, unsigned hardware_threads);
// The same for the hardware threads of this machine.
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options);

// {0, 0}, {n, n} and {min, max}, normalised.
DynamicExecutorOptions DefaultDynamicExecutorOptions();
DynamicExecutorOptions FixedSizeExecutorOptions(unsigned n);
DynamicExecutorOptions MinMaxDynamicExecutorOptions(unsigned min, unsigned max);

// New dynamic executors with those options, not started.
std::unique_ptr<Executor> NewDefaultExecutor();
std::unique_ptr<Executor> NewFixedSizeExecutor(unsigned n);
std::unique_ptr<Executor> NewDynamicExecutor(unsigned min, unsigned max);

// Runs callables at points of the monotonic clock, on its own thread or, when
// bound to an Executor, by handing them to it when they fall due.
class TimedExecutor {
 public:
  virtual ~TimedExecutor() = default;

  // Starts the timer thread unless it runs. 0.
  virtual int Start() = 0;
  // Makes the timer thread run (or hand over) what is due and end; does not
  // wait. Later schedules are refused.
  virtual void Stop() = 0;
  // Stop, waits for the timer thread, then discards every task still
  // scheduled without running it. Afterwards the timer accepts tasks again.
  virtual void Join() = 0;

  // True when the task with `id` was still scheduled and is now removed.
  virtual bool Cancel(uint64_t id) = 0;

  // Schedules `func` at `when`. Returns its id (the first is 1, ids are never
  // reused), or 0 when the timer is stopped: `func` is then left with the
  // caller. `file` must outlive the task (pass a literal).
  virtual uint64_t DoExecuteAt(const std::string_view& file, int line,
                               std::chrono::steady_clock::time_point when,
                               std::function<void()>&& func) = 0;
};

// A new timer, not started, that hands due tasks to `executor` (not owned; it
// must outlive the timer thread).
std::unique_ptr<TimedExecutor> NewTimer(Executor* executor);
// A new timer, not started, whose thread runs the tasks itself.
std::unique_ptr<TimedExecutor> NewTimer();

}  // namespace dovex::orvo::common
