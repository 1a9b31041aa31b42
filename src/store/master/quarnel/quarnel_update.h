#pragma once

#include <functional>
#include <mutex>

namespace dovex::orvo::common {
class ThreadPool;
}  // namespace dovex::orvo::common

namespace dovex::orvo::store::qn {

// The update pool: one worker thread, the update thread, on which every change
// of the cluster state runs (disks, topology, pools, maps, PGs, admin
// commands), one task at a time in submission order.
class QuarnelUpdate {
 public:
  using Task = std::function<void()>;

  // The process's pool holder, built on first use with no pool.
  static QuarnelUpdate& GetInstance();

  QuarnelUpdate() = default;
  // Stops the pool if it still runs.
  ~QuarnelUpdate();
  QuarnelUpdate(const QuarnelUpdate&) = delete;
  QuarnelUpdate& operator=(const QuarnelUpdate&) = delete;

  // Starts the update thread (once; true again while it runs). False when the
  // pool cannot start; nothing is left allocated then. Start-up treats false
  // as fatal.
  bool Init();

  // Queues `task` behind every task submitted before it and returns at once.
  // False when the pool does not take it (not started, stopped, or its queue
  // is full): the task is then destroyed without running, and a caller that
  // owes someone an answer must give it itself. Any thread, including the
  // update thread itself.
  bool Submit(Task task);

  // Refuses further tasks, runs every task queued before, then ends the update
  // thread and frees the pool. Idempotent. Not from the update thread.
  void Stop();

 private:
  std::mutex mutex_;                       // guards pool_ and stopped_
  common::ThreadPool* pool_ = nullptr;     // owned; null before Init, after Stop
  bool stopped_ = false;                   // Stop has begun: no more submits
};

}  // namespace dovex::orvo::store::qn
