// A QuarnelUpdate that runs every task on the submitting thread before Submit
// returns, for tests of managers without an update thread. A task submitted
// by a running task runs right after it, not inside it, so tasks still run
// one at a time in submission order.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::testing {

class InlineUpdateRunner : public store::qn::QuarnelUpdate {
 public:
  // `fence` as QuarnelUpdate's.
  explicit InlineUpdateRunner(store::LeaderFence* fence = nullptr) : QuarnelUpdate(fence) {}

  // From now on every hand-over is refused with `why`, until RefuseWith with
  // no reason. For the paths that answer a refused task. kBusy stands for a
  // full queue: outside work is refused, the master's own waits and runs once
  // RefuseWith(std::nullopt) makes room.
  void RefuseWith(std::optional<Refusal> why);

  // Tasks run so far (counted as each one starts).
  size_t ran() const;

 protected:
  std::optional<Refusal> Enqueue(Task task) override;

 private:
  mutable std::mutex mu_;
  std::deque<Task> queue_;
  bool draining_ = false;  // a thread is running the queue
  std::optional<Refusal> refusal_;
  size_t ran_ = 0;
};

}  // namespace dovex::orvo::testing
