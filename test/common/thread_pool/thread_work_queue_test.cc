/*
 * Checks the two work queues behind one interface: order, exact capacity and the codes for full
 * and empty, both -2. A second test lets several threads push into the CAS queue while one thread
 * pops. Entries carry a number in place of a real argument, so that each can be recognised when it
 * comes out.
 */
#include "common/thread_pool/thread_work_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace dovex::orvo::common {
namespace {

// The number travels in the pointer field and is never dereferenced; the function stays null
// because no entry is run here.
ThreadWorkerEntryT Entry(uintptr_t n) { return {nullptr, reinterpret_cast<void*>(n)}; }
uintptr_t Number(const ThreadWorkerEntryT& e) { return reinterpret_cast<uintptr_t>(e.arg); }

struct QueueKind {
  const char* name;
  std::function<std::unique_ptr<ThreadWorkQueue>()> make;
};

const QueueKind kKinds[] = {
    {"fifo", [] { return std::make_unique<ThreadWorkFifo>(); }},
    {"cas", [] { return std::make_unique<ThreadWorkCASQueue>(); }},
};

TEST(ThreadWorkQueueTest, HoldsExactlyItsCapacityInOrder) {
  ASSERT_EQ(kThreadWorkQueueCapacity, 32768u);
  for (const QueueKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto queue = kind.make();
    queue->reset();
    ThreadWorkerEntryT out{};
    EXPECT_EQ(queue->Pop(&out), -2);
    EXPECT_EQ(queue->GetShardCnt(), 0);

    for (uintptr_t i = 0; i < kThreadWorkQueueCapacity; ++i) {
      ThreadWorkerEntryT in = Entry(i);
      ASSERT_EQ(queue->Push(&in), 0) << "entry " << i;
    }
    EXPECT_EQ(queue->GetShardCnt(), 32768);
    ThreadWorkerEntryT extra = Entry(99999);
    EXPECT_EQ(queue->Push(&extra), -2);
    EXPECT_EQ(queue->GetShardCnt(), 32768);

    ASSERT_EQ(queue->Pop(&out), 0);
    EXPECT_EQ(Number(out), 0u);
    // One pop frees exactly one slot. The refused entry now fits and must come out last, after 1
    // to 32767, which also takes the queue past its starting point.
    EXPECT_EQ(queue->Push(&extra), 0);

    for (uintptr_t i = 1; i < kThreadWorkQueueCapacity; ++i) {
      ASSERT_EQ(queue->Pop(&out), 0);
      ASSERT_EQ(Number(out), i);
    }
    ASSERT_EQ(queue->Pop(&out), 0);
    EXPECT_EQ(Number(out), 99999u);
    EXPECT_EQ(queue->Pop(&out), -2);
    EXPECT_EQ(queue->GetShardCnt(), 0);
  }
}

TEST(ThreadWorkQueueTest, CasQueueTakesManyProducersAndLosesNothing) {
  constexpr int kProducers = 4;
  constexpr uintptr_t kPerProducer = 100000;
  ThreadWorkCASQueue queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uintptr_t i = 0; i < kPerProducer; ++i) {
        // Gives each producer its own range: entry 5 of producer 2 is 200005, and the reader gets
        // back 200005 / 100000 = 2 and the remainder 5.
        ThreadWorkerEntryT in = Entry(p * kPerProducer + i);
        while (queue.Push(&in) != 0) std::this_thread::yield();
      }
    });
  }
  // Each producer's entries come out in its own order, and all of them once.
  std::vector<uintptr_t> next(kProducers, 0);
  uintptr_t taken = 0;
  ThreadWorkerEntryT out{};
  while (taken < kProducers * kPerProducer) {
    if (queue.Pop(&out) != 0) continue;
    const uintptr_t n = Number(out);
    const uintptr_t p = n / kPerProducer;
    ASSERT_LT(p, static_cast<uintptr_t>(kProducers));
    // The remainder must be the next one due from that producer, so a lost, repeated or swapped
    // entry fails at once.
    ASSERT_EQ(n % kPerProducer, next[p]++);
    ++taken;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.Pop(&out), -2);
}

}  // namespace
}  // namespace dovex::orvo::common
