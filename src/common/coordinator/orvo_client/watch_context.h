// One key watch of one client cookie: the user's callback and the state of
// its re-registrations.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/coordinator/watcher.h"

namespace dovex::orvo::common::coordinator::orvoclient {

// Shared by the watch's stream receiver, the tasks queued for it and the
// re-registration in flight, so none of them can outlive what it uses.
struct WatchKeyCallbackContext {
  using Clock = std::chrono::steady_clock;

  WatchKeyCallbackContext(WatchKeyCallback callback, void* arg, std::string key, std::string cookie)
      : callback(callback), arg(arg), key(std::move(key)), cookie(std::move(cookie)) {}

  const WatchKeyCallback callback;
  void* const arg;
  const std::string key;
  const std::string cookie;

  // The retry series; guarded by mutex (a re-registration may end on an RPC
  // thread while a retry step runs inside Completion).
  std::mutex mutex;
  uint64_t retry_num = 0;      // steps of the series that started or deferred a re-registration
  uint64_t retry_num_run = 0;  // re-registrations started in the series
  int32_t status = 0;          // the code that started the series
  Clock::time_point first_retry_time = Clock::now();
  Clock::time_point last_retry_time = Clock::now();
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
