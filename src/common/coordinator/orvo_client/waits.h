// The waits of the key-value service backend. Production uses the defaults;
// tests shorten them so that time-outs, pauses and retries play out quickly.
#pragma once

#include <chrono>
#include <cstdint>

namespace dovex::orvo::common::coordinator::orvoclient {

struct Waits {
  using ms = std::chrono::milliseconds;

  // When positive, replace the configured connect_timeout_ms and timeout_ms
  // of every channel. The wait for the slot master leader is 1.1 times the
  // call time-out.
  int32_t connect_timeout_ms = 0;
  int32_t timeout_ms = 0;

  ms refresh_period{300000};  // between two periodic slot view refreshes
  ms refresh_min_gap{1000};   // accepted refreshes are at least this far apart
  // First pause of the ListWatch and NotifyKeyWatcher retries; it is doubled
  // once and then stays (1500, 3000, 3000, ...).
  ms backoff_first{1500};
  ms notify_poll_pause{10};  // between two polls of a notification's result
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
