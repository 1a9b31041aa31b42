/*
 * Checks a queue that links nodes through their own next member, with many threads pushing and one
 * popping. The nodes live in vectors that are sized up front and not resized, because the queue
 * holds their addresses. Order is promised per pushing thread, not between threads.
 */
#include "common/intrusive_mpsc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace dovex::orvo::common {
namespace {

struct Item {
  std::atomic<Item*> next{nullptr};
  uint64_t value = 0;
};

TEST(IntrusiveMpscQueueTest, FirstInFirstOutAndEmptyAgain) {
  IntrusiveMpscQueue<Item> queue;
  EXPECT_EQ(queue.Pop(), nullptr);
  std::vector<Item> items(5);
  for (uint64_t i = 0; i < items.size(); ++i) {
    items[i].value = i;
    queue.Push(&items[i]);
  }
  for (uint64_t i = 0; i < items.size(); ++i) {
    Item* item = queue.Pop();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->value, i);
  }
  EXPECT_EQ(queue.Pop(), nullptr);
  // A popped node may be pushed again, the last one included.
  queue.Push(&items[4]);
  queue.Push(&items[0]);
  EXPECT_EQ(queue.Pop(), &items[4]);
  EXPECT_EQ(queue.Pop(), &items[0]);
  EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(IntrusiveMpscQueueTest, ManyPushersKeepTheirOwnOrderAndLoseNothing) {
  constexpr int kProducers = 6;
  constexpr uint64_t kPerProducer = 100000;
  IntrusiveMpscQueue<Item> queue;
  std::vector<Item> items(kProducers * kPerProducer);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint64_t i = 0; i < kPerProducer; ++i) {
        Item& item = items[p * kPerProducer + i];
        item.value = p * kPerProducer + i;
        queue.Push(&item);
      }
    });
  }
  std::vector<uint64_t> next(kProducers, 0);
  uint64_t taken = 0;
  // This thread is the only one that pops, and it does so while the pushers are still running.
  while (taken < items.size()) {
    Item* item = queue.Pop();  // null also while a push is half done
    if (item == nullptr) continue;
    // The value encodes producer and position: 250003 is position 50003 of producer 2.
    const uint64_t p = item->value / kPerProducer;
    ASSERT_EQ(item->value % kPerProducer, next[p]++);
    ++taken;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.Pop(), nullptr);
}

}  // namespace
}  // namespace dovex::orvo::common
