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

  // Key watches.
  ms stream_idle{3000};             // a silent watch stream gets a heartbeat after each such period
  ms stream_write_wait{200};        // a write to a full stream waits this long for room
  ms watch_retry_gap{500};          // registrations of one lost watch start at least this far apart
  ms watch_give_up{25000};          // a lost watch not registered again within this is dropped
  ms reregister_timeout{2000};      // of each registration again
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
