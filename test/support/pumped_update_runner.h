// A QuarnelUpdate whose tasks run only when the test pumps them, on the
// test's own thread: other threads (a command thread, RPC completions) queue
// update-thread work, and the test, standing in for the update thread, runs
// it. So the test thread alone touches what the update thread owns, while
// the work of those threads still reaches it in submission order.
//
//   PumpedUpdateRunner update;
//   ... a command thread posts a PG's new mark ...
//   ASSERT_TRUE(update.PumpUntil([&] { return pg->max_sealed_chunk == 900; },
//                                std::chrono::seconds(5)));
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::testing {

class PumpedUpdateRunner : public store::qn::QuarnelUpdate {
 public:
  // `fence` as QuarnelUpdate's: a task whose turn comes when it does not hold
  // is refused.
  explicit PumpedUpdateRunner(store::LeaderFence* fence = nullptr)
      : QuarnelUpdate(fence) {}
  // Runs nothing more: tasks still queued are dropped.
  ~PumpedUpdateRunner() override;

  // Runs every queued task, and those they queue, on this thread; the
  // number run.
  size_t RunPending();
  // Pumps until `done` holds (checked on this thread after every pump; new
  // tasks wake it, and it looks at least every 2 ms); false when `timeout`
  // passes first.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 protected:
  std::optional<Refusal> Enqueue(Task task) override;

 private:
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<Task> queue_;
};

}  // namespace dovex::orvo::testing
