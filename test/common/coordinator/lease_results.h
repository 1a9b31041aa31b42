// Records what one lease's keep-alive receiver is told, for tests that wait
// for renewals or the lease's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/coordinator/lease.h"

namespace dovex::orvo::testing {

// Records what one keep-alive receiver is told.
class ResultLog : public std::enable_shared_from_this<ResultLog> {
 public:
  using LeaseKeepAliveResult = common::coordinator::LeaseKeepAliveResult;
  // How long a wait may take.
  static constexpr std::chrono::seconds kWait{60};

  std::function<void(const LeaseKeepAliveResult&)> Receiver() {
    return [self = shared_from_this()](const LeaseKeepAliveResult& result) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->results_.push_back(result);
      self->cv_.notify_all();
    };
  }
  bool WaitForRenewals(int n) {
    return WaitUntil([n](const std::vector<LeaseKeepAliveResult>& all) {
      int renewals = 0;
      for (const auto& r : all) renewals += r.ttl > 0 ? 1 : 0;
      return renewals >= n;
    });
  }
  bool WaitForEnd() {
    return WaitUntil([](const std::vector<LeaseKeepAliveResult>& all) { return Ends(all) > 0; });
  }
  // A renewal whose request left at `from` or later.
  bool WaitForRenewalSentFrom(std::chrono::steady_clock::time_point from) {
    return WaitUntil([from](const std::vector<LeaseKeepAliveResult>& all) {
      for (const auto& r : all) {
        if (r.ttl > 0 && r.sent >= from) return true;
      }
      return false;
    });
  }
  std::vector<LeaseKeepAliveResult> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  static int Ends(const std::vector<LeaseKeepAliveResult>& all) {
    int ends = 0;
    for (const auto& r : all) ends += r.ttl <= 0 ? 1 : 0;
    return ends;
  }

  // Waits until `done` holds for the results so far.
  bool WaitUntil(const std::function<bool(const std::vector<LeaseKeepAliveResult>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return done(results_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LeaseKeepAliveResult> results_;
};

}  // namespace dovex::orvo::testing
