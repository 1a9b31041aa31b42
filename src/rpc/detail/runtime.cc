/*
 * Starts the shared RPC threads on first use; the serving part waits for the first call to
 * serving(), and CallsOf looks in both sets of lanes without starting it.
 */
#include "rpc/detail/runtime.h"

#include <algorithm>
#include <thread>

#include "rpc/flags.h"

namespace dovex::orvo::rpc::detail {

namespace {

int IoThreadCount() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // A quarter of the cores, within 1 to 4: 8 cores give 2, 64 give 4; 2 cores, or an unknown count
  // reported as 0, give 1.
  return std::clamp(cores / 4, 1, 4);
}

}  // namespace

Runtime& Runtime::Get() {
  // Never destroyed: its threads may still be delivering when the process
  // exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() {
  lanes_ = std::make_unique<IoLanes>(IoThreadCount(), "rpc_io");
  workers_ = std::make_unique<WorkerPool>(FLAGS_bthread_concurrency);
  timers_ = std::make_unique<TimerThread>();
  reaper_ = std::make_unique<ConnectionReaper>();
}

Runtime::Serving::Serving(int lanes) : newcomers(lanes, "rpc_io_new") {}

Runtime::Serving& Runtime::serving() {
  // Racing callers block here until the store is done, so the load below never yields null.
  std::call_once(serving_once_, [this] { serving_.store(new Serving(IoThreadCount())); });
  return *serving_.load(std::memory_order_acquire);
}

std::atomic<int>& Runtime::CallsOf(boost::asio::io_context& io) {
  if (std::atomic<int>* calls = lanes_->CallsOf(io)) return *calls;
  // Null until serving() has run.
  if (Serving* serving = serving_.load(std::memory_order_acquire)) {
    if (std::atomic<int>* calls = serving->newcomers.CallsOf(io)) return *calls;
  }
  // One count shared by all contexts outside both sets of lanes.
  static std::atomic<int> elsewhere{0};
  return elsewhere;
}

}  // namespace dovex::orvo::rpc::detail
