// Helpers of the "orvo" backend's tests: short waits, a client of a fake
// cluster, keys of chosen slots and waiting for a condition.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/coordinator/client.h"
#include "common/coordinator/orvo_client/orvo_client.h"
#include "common/router/partition.h"
#include "fake_kv_cluster.h"

namespace dovex::orvo::testing {

namespace orvoclient = common::coordinator::orvoclient;

// The backend's waits cut down so that retries and refreshes play out in
// milliseconds.
inline orvoclient::Waits ShortWaits() {
  orvoclient::Waits waits;
  waits.connect_timeout_ms = 500;
  waits.timeout_ms = 1000;
  waits.refresh_min_gap = std::chrono::milliseconds(10);
  waits.backoff_first = std::chrono::milliseconds(5);
  waits.notify_poll_pause = std::chrono::milliseconds(0);
  waits.stream_idle = std::chrono::milliseconds(200);
  waits.stream_write_wait = std::chrono::milliseconds(50);
  waits.watch_retry_gap = std::chrono::milliseconds(20);
  waits.watch_give_up = std::chrono::milliseconds(500);
  waits.reregister_timeout = std::chrono::milliseconds(1000);
  return waits;
}

inline std::shared_ptr<common::coordinator::Client> ConnectOrvo(const FakeKvCluster& cluster,
                                                                const orvoclient::Waits& waits = ShortWaits()) {
  common::coordinator::ClientConf conf;
  conf.endpoints = cluster.endpoints();
  return orvoclient::NewClient(conf, waits);
}

// A key that the hash partition over slot_count slots puts into slot.
inline std::string KeyInSlot(int32_t slot, int32_t slot_count, const std::string& prefix = "key") {
  const common::router::HashPartition partition(static_cast<uint32_t>(slot_count));
  for (int i = 0;; ++i) {
    std::string key = prefix + std::to_string(i);
    if (partition.GetSlotByKey(key) == slot) return key;
  }
}

// Polls condition until it holds or 10 seconds have passed.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the client's queued callbacks on a thread of its own, as a program
// that uses watches does, until destroyed.
class CompletionLoop {
 public:
  explicit CompletionLoop(common::coordinator::Client* client)
      : thread_([this, client] {
          while (!stop_.load()) {
            if (client->Completion(16) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~CompletionLoop() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dovex::orvo::testing
