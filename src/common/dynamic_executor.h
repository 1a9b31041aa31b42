#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "common/executor.h"
#include "common/intrusive_mpsc_queue.h"
#include "common/shared_spin_lock.h"

namespace dovex::orvo::common {

// An executor with one first-in, first-out queue and a pool of threads: a
// fixed core and, when min_threads < max_threads, a manager thread that starts
// spare threads while more tasks wait than the core has threads; a spare
// retires after 60 seconds without work. A task that runs longer than 800 ms
// is reported with its submitter.
//
// Waking: a task queued while no thread is looking at the queue wakes a
// sleeping thread, whatever the other threads are busy with, so no task waits
// behind a busy thread while another sleeps.
//
// An executor runs once: it accepts tasks from Start until Stop; after Join
// it accepts nothing.
class DynamicExecutor : public Executor {
 public:
  // Takes the options as given (the factories normalise them).
  explicit DynamicExecutor(DynamicExecutorOptions options);
  // Join, then frees the queues; a task still queued is destroyed unrun.
  ~DynamicExecutor() override;
  DynamicExecutor(const DynamicExecutor&) = delete;
  DynamicExecutor& operator=(const DynamicExecutor&) = delete;

  int Start() override;
  void Stop() override;
  // Throws std::system_error (resource_deadlock_would_occur) when called on
  // one of the executor's own threads.
  void Join() override;
  bool DoExecute(const std::string_view& file, int line, std::function<void()>&& func) override;

  const DynamicExecutorOptions& options() const { return options_; }
  int32_t consumer_count() const { return consumer_count_.load(); }
  int32_t spare_count() const { return spare_count_.load(); }
  // Threads asleep waiting for work (or about to be).
  int32_t idle_count() const { return idle_count_.load(); }

 private:
  struct Task;
  // The spare threads one manager started, joined when it ends.
  struct SpareLifeCycle {
    ~SpareLifeCycle();
    std::map<std::thread::id, std::thread> spares;
  };
  using TaskQueue = IntrusiveMpscQueue<Task>;

  // A new task (its memory recycled, see Task) and its release.
  static Task* GetTask();
  static void PutTask(Task* task);
  // The oldest task; null when none is there yet. Threads pop one at a time.
  Task* PopTask();
  bool ProduceOne(Task* task);
  bool ConsumeOne();
  void RunTask(Task* task);

  // What a thread of the pool does besides running tasks.
  enum class Role {
    kConsumer,  // sleeps until work comes
    kManager,   // starts and joins spares; wakes at least once a period
    kSpare,     // retires after its idle life without work
  };

  // Sleeps until a task, the stop or (for the manager) a retired spare is
  // there, or until the role's deadline. The calling thread counts in
  // searching_ before and after. False only for a spare whose idle life ran
  // out with nothing to do.
  bool Idle(Role role);
  // Tasks accepted and not yet taken; never below the true count at the
  // time of the call, sometimes above it for a moment.
  int64_t PendingCount() const;
  // Runs tasks until none that was accepted is left; after the stop.
  void DrainAfterStop();
  // Looks for a task for a short while before the thread sleeps; true when
  // one (or the stop) came.
  bool SpinForTask();
  void WakeOne();
  void MaybeStartSpare(SpareLifeCycle* life);
  void JoinRetiredSpares(SpareLifeCycle* life);

  // The loop of every thread: runs tasks, spins, then sleeps as its role
  // does, until the stop (then drains the queue) or a spare's retirement.
  // `life` is the manager's, null for the other roles.
  void ServeQueue(Role role, SpareLifeCycle* life);
  void ManageRoutine();
  void ConsumeRoutine();
  void SpareRoutine(int32_t ordinal);

  DynamicExecutorOptions options_;
  std::unique_ptr<TaskQueue> tasks_;  // waiting tasks: pushed by any thread without a lock
  bool started_ = false;
  std::condition_variable_any cond_;
  std::vector<std::thread> threads_;  // the manager and the consumers
  std::atomic<int32_t> consumer_count_{0};  // running manager and consumers
  std::atomic<int32_t> spare_count_{0};     // running spares

  // Every submit and every task touches these; each has a cache line of its
  // own so that they do not slow each other down.
  alignas(64) std::atomic<bool> stopped_{true};  // not accepting: before Start and from Stop on
  alignas(64) SharedSpinLock lock_;  // shared: waiters; exclusive: Stop and wakers
  // Tasks accepted and not yet taken: submitted - taken. Two counters, so
  // that submitters and running threads do not write the same line.
  alignas(64) std::atomic<int64_t> submitted_count_{0};
  alignas(64) std::atomic<int64_t> taken_count_{0};
  alignas(64) std::atomic<int32_t> searching_count_{0};  // threads awake and not running a task
  alignas(64) std::atomic<int32_t> idle_count_{0};  // threads sleeping or about to
  alignas(64) std::atomic<bool> pop_lock_{false};    // held by the thread taking a task
  boost::lockfree::queue<std::thread::id> exited_spares_;  // retired, to be joined

  static std::atomic<uint32_t> s_index_;  // names every executor thread of the process
};

}  // namespace dovex::orvo::common
