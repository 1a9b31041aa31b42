#include "rpc/detail/runtime.h"

#include <pthread.h>

#include <algorithm>

#include "rpc/detail/log.h"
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
  const int io_count = IoThreadCount();
  for (int i = 0; i < io_count; ++i) {
    ios_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*ios_.back()));
  }
  for (int i = 0; i < io_count; ++i) {
    boost::asio::io_context* io = ios_[i].get();
    io_threads_.emplace_back([io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          RPC_LOG(error) << "an I/O handler threw: " << e.what();
        }
      }
    });
    pthread_setname_np(io_threads_.back().native_handle(), "rpc_io");
  }
  workers_ = std::make_unique<WorkerPool>(FLAGS_bthread_concurrency);
  timers_ = std::make_unique<TimerThread>();
}

boost::asio::io_context& Runtime::NextIo() {
  return *ios_[next_io_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
}

}  // namespace dovex::orvo::rpc::detail
