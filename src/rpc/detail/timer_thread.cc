/*
 * Runs timers on one thread from sharded wheels of millisecond slots. Schedule picks a shard in
 * turn and links the node into the slot of its tick; Cancel unlinks it under the same shard lock.
 * While armed_ is nonzero, the loop wakes about each millisecond, moves due nodes to a private
 * list and fires them with no lock held.
 */
#include "rpc/detail/timer_thread.h"

#include <pthread.h>

namespace dovex::orvo::rpc::detail {

namespace {

void Unlink(TimerNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = nullptr;
  node->linked = false;
}

}  // namespace

TimerThread::TimerThread() : shards_(new Shard[kShards]) {
  const int64_t now = ToTick(std::chrono::steady_clock::now());
  for (int s = 0; s < kShards; ++s) {
    shards_[s].current = now;
    for (TimerNode& head : shards_[s].heads) head.prev = head.next = &head;
  }
  thread_ = std::thread([this] { Loop(); });
  pthread_setname_np(thread_.native_handle(), "rpc_timer");
}

int64_t TimerThread::ToTick(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void TimerThread::Schedule(TimerNode* node, std::chrono::steady_clock::time_point when) {
  const int s = static_cast<int>(next_shard_.fetch_add(1, std::memory_order_relaxed) % kShards);
  Shard& shard = shards_[s];
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    int64_t tick = ToTick(when) + 1;  // round up: never fire early
    // The current slot has already been scanned, so a node put there would wait a whole turn: with
    // current 100, tick 90 becomes 101.
    if (tick <= shard.current) tick = shard.current + 1;
    node->tick = tick;
    node->shard = s;
    TimerNode* head = &shard.heads[tick % kSlots];
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
    node->linked = true;
  }
  if (armed_.fetch_add(1) == 0) {
    // Holding mu_ keeps the notify from falling between the loop's check of armed_ and its wait.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_one();
  }
}

bool TimerThread::Cancel(TimerNode* node) {
  Shard& shard = shards_[node->shard];
  std::lock_guard<std::mutex> lock(shard.mu);
  if (!node->linked) return false;
  Unlink(node);
  armed_.fetch_sub(1);
  return true;
}

void TimerThread::Collect(Shard& shard, int64_t now_tick, TimerNode** expired) {
  std::lock_guard<std::mutex> lock(shard.mu);
  if (now_tick <= shard.current) return;
  // One turn visits every slot, so a loop 5000 ticks behind still takes only 1024 steps.
  const int64_t steps = std::min<int64_t>(now_tick - shard.current, kSlots);
  for (int64_t i = 1; i <= steps; ++i) {
    TimerNode* head = &shard.heads[(shard.current + i) % kSlots];
    for (TimerNode* node = head->next; node != head;) {
      TimerNode* next = node->next;
      // Ticks 1024 apart share a slot: 5 and 1029 both land in slot 5, and the later one stays
      // linked.
      if (node->tick <= now_tick) {
        Unlink(node);
        armed_.fetch_sub(1);
        node->next = *expired;  // reuse the link as the expired list
        *expired = node;
      }
      node = next;
    }
  }
  shard.current = now_tick;
}

void TimerThread::Loop() {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    TimerNode* expired = nullptr;
    for (int s = 0; s < kShards; ++s) Collect(shards_[s], ToTick(now), &expired);
    while (expired != nullptr) {
      TimerNode* node = expired;
      // Read before firing, since `fire` may re-arm or free the node.
      expired = node->next;
      node->next = nullptr;
      node->fire(node);
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (armed_.load() == 0) {
      cv_.wait(lock, [this] { return armed_.load() != 0; });
    } else {
      cv_.wait_until(lock, now + std::chrono::milliseconds(1));
    }
  }
}

}  // namespace dovex::orvo::rpc::detail
