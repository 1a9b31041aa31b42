#include "rpc/detail/runtime.h"

#include <algorithm>
#include <thread>

#include "rpc/flags.h"

namespace dovex::orvo::rpc::detail {

namespace {

int IoThreadCount() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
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
  lanes_ = std::make_unique<IoLanes>(IoThreadCount());
  workers_ = std::make_unique<WorkerPool>(FLAGS_bthread_concurrency);
  timers_ = std::make_unique<TimerThread>();
  reaper_ = std::make_unique<ConnectionReaper>();
}

}  // namespace dovex::orvo::rpc::detail
