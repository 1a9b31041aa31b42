#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace dovex::orvo::rpc::detail {

// A timer entry embedded in its owner. The owner keeps the node alive from
// Schedule until either Cancel returns true or `fire` has been called.
struct TimerNode {
  void (*fire)(TimerNode*) = nullptr;  // runs on the timer thread
  TimerNode* prev = nullptr;
  TimerNode* next = nullptr;
  int64_t tick = 0;
  int shard = 0;
  bool linked = false;
};

// Millisecond timers on one thread: a hashed timing wheel split into shards
// so that scheduling and cancelling from many threads rarely contend.
// Scheduling and cancelling are O(1); a timer fires up to ~1 ms late.
class TimerThread {
 public:
  TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Arms `node` (not armed now) to fire at `when` (or at the next tick when
  // that has passed).
  void Schedule(TimerNode* node, std::chrono::steady_clock::time_point when);
  // Disarms `node`. True when it had not fired; false when it has fired or
  // is firing (its `fire` runs or ran exactly once).
  bool Cancel(TimerNode* node);

 private:
  static constexpr int kShards = 8;
  static constexpr int kSlots = 1024;  // one millisecond each

  struct Shard {
    std::mutex mu;
    int64_t current = 0;  // last tick processed
    TimerNode heads[kSlots];  // sentinels of circular lists
  };

  static int64_t ToTick(std::chrono::steady_clock::time_point t);
  void Loop();
  void Collect(Shard& shard, int64_t now_tick, TimerNode** expired);

  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint32_t> next_shard_{0};
  std::atomic<int64_t> armed_{0};
  std::mutex mu_;  // guards sleeping on cv_
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace dovex::orvo::rpc::detail
