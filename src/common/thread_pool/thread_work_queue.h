#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>

namespace dovex::orvo::common {

// One queued piece of work: the worker calls `func(arg)`. Neither the queue
// nor the worker owns `arg`.
struct ThreadWorkerEntryT {
  void (*func)(void*);
  void* arg;
};

// Entries one work queue holds at most. Both kinds preallocate room for this
// many and never allocate afterwards.
inline constexpr size_t kThreadWorkQueueCapacity = 32768;

// Results of Push and Pop.
inline constexpr int kWorkQueueOk = 0;
inline constexpr int kWorkQueueFullOrEmpty = -2;

// A bounded queue of entries with one consumer, the worker.
class ThreadWorkQueue {
 public:
  ThreadWorkQueue() = default;
  ThreadWorkQueue(const ThreadWorkQueue&) = delete;
  ThreadWorkQueue& operator=(const ThreadWorkQueue&) = delete;

  // 0: the oldest entry is copied to `*out` and removed; -2: the queue is empty.
  virtual int Pop(ThreadWorkerEntryT* out) = 0;
  // 0: `*in` is copied in; -2: the queue already holds its capacity.
  virtual int Push(ThreadWorkerEntryT* in) = 0;
  // Entries waiting. Follows Push and Pop an instant late; for reports only.
  virtual int GetShardCnt() = 0;
  // Prepares a new queue for use; not safe while others use the queue.
  virtual void reset() = 0;
  virtual ~ThreadWorkQueue() = default;
};

// Single-producer, single-consumer ring: one thread may push while the worker
// pops; two pushers at once are not allowed.
class ThreadWorkFifo final : public ThreadWorkQueue {
 public:
  int Pop(ThreadWorkerEntryT* out) override {
    if (!ring_.pop(*out)) return kWorkQueueFullOrEmpty;
    shard_cnt_.fetch_sub(1, std::memory_order_relaxed);
    return kWorkQueueOk;
  }
  int Push(ThreadWorkerEntryT* in) override {
    if (!ring_.push(*in)) return kWorkQueueFullOrEmpty;
    shard_cnt_.fetch_add(1, std::memory_order_relaxed);
    return kWorkQueueOk;
  }
  int GetShardCnt() override { return shard_cnt_.load(std::memory_order_relaxed); }
  void reset() override { ring_.reset(); }
  ~ThreadWorkFifo() override {
    ring_.reset();
    shard_cnt_.store(0, std::memory_order_relaxed);
  }

 private:
  // The compile-time ring keeps one slot more than its capacity, so it holds
  // exactly kThreadWorkQueueCapacity entries.
  boost::lockfree::spsc_queue<ThreadWorkerEntryT, boost::lockfree::capacity<kThreadWorkQueueCapacity>> ring_;
  std::atomic<int32_t> shard_cnt_{0};
};

// Lock-free queue that any number of threads may push into while the worker
// pops. Its nodes are a fixed pool inside the object (about 2 MiB).
class ThreadWorkCASQueue final : public ThreadWorkQueue {
 public:
  int Pop(ThreadWorkerEntryT* out) override {
    if (!queue_.pop(*out)) return kWorkQueueFullOrEmpty;
    shard_cnt_.fetch_sub(1, std::memory_order_relaxed);
    return kWorkQueueOk;
  }
  int Push(ThreadWorkerEntryT* in) override {
    if (!queue_.bounded_push(*in)) return kWorkQueueFullOrEmpty;
    shard_cnt_.fetch_add(1, std::memory_order_relaxed);
    return kWorkQueueOk;
  }
  int GetShardCnt() override { return shard_cnt_.load(std::memory_order_relaxed); }
  void reset() override {}
  ~ThreadWorkCASQueue() override { shard_cnt_.store(0, std::memory_order_relaxed); }

 private:
  // The compile-time node pool gets one node more than the capacity for the
  // queue's dummy node, so it holds exactly kThreadWorkQueueCapacity entries;
  // its 16-bit node indices allow at most 65535 nodes.
  boost::lockfree::queue<ThreadWorkerEntryT, boost::lockfree::capacity<kThreadWorkQueueCapacity>> queue_;
  std::atomic<int32_t> shard_cnt_{0};
};

}  // namespace dovex::orvo::common
