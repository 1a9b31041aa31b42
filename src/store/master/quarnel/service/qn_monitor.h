#pragma once

#include <cstdint>

#include "rpc/adder.h"
#include "rpc/per_second.h"

namespace dovex::orvo::store {

// The master's own request counters, shown on the RPC layer's status pages
// (/vars) from the first console request on:
//   process_succeed_count   console requests received (whatever their outcome)
//   process_failed_count    always 0
//   process_succeed_second  requests per second over the last window
//   process_failed_second   always 0
// The window is the RPC layer's bvar_dump_interval when the object is built.
class QNMonitor {
 public:
  // The process's counters, built on first use (thread-safe).
  static QNMonitor& monitor();

  QNMonitor() = default;
  QNMonitor(const QNMonitor&) = delete;
  QNMonitor& operator=(const QNMonitor&) = delete;

  // Lock-free: each thread adds to its own cell.
  void AddSucceed(int64_t count) { succeed_count_ << count; }
  int64_t SucceedCount() const { return succeed_count_.get_value(); }

 private:
  rpc::Adder<int64_t> succeed_count_{"process_succeed_count"};
  rpc::Adder<int64_t> failed_count_{"process_failed_count"};
  rpc::PerSecond<rpc::Adder<int64_t>> succeed_second_{"process_succeed_second", &succeed_count_};
  rpc::PerSecond<rpc::Adder<int64_t>> failed_second_{"process_failed_second", &failed_count_};
};

}  // namespace dovex::orvo::store
