// Helpers of the "orvo" backend's tests: short waits, a client of a fake
// cluster, keys of chosen slots and waiting for a condition.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace dovex::orvo::testing
