// The queue of callbacks that Completion runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/coordinator/orvo_client/task_queue.h"

namespace dovex::orvo::common::coordinator::orvoclient {
namespace {

TEST(TaskQueueTest, RunsTheOldestTasksFirstUpToTheCount) {
  TaskQueue queue;
  std::vector<int> ran;
  EXPECT_EQ(queue.Run(5), 0);
  for (int i = 0; i < 3; ++i) queue.Push([&ran, i] { ran.push_back(i); });
  EXPECT_EQ(queue.Run(0), 0);
  EXPECT_EQ(queue.Run(-1), 0);
  EXPECT_EQ(queue.Run(2), 2);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(queue.Run(5), 1);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(TaskQueueTest, AFullQueueNeitherRefusesNorReordersNorBlocks) {
  TaskQueue queue(4);
  std::vector<int> ran;
  for (int i = 0; i < 10; ++i) queue.Push([&ran, i] { ran.push_back(i); });
  EXPECT_EQ(queue.Run(3), 3);
  for (int i = 10; i < 12; ++i) queue.Push([&ran, i] { ran.push_back(i); });  // behind the overflow
  EXPECT_EQ(queue.Run(100), 9);
  std::vector<int> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(i);
  EXPECT_EQ(ran, expected);
}

TEST(TaskQueueTest, ProducersAndConsumersOnManyThreads) {
  TaskQueue queue(64);
  std::atomic<int> ran{0};
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) queue.Push([&ran] { ran.fetch_add(1); });
    });
  }
  std::atomic<bool> producing{true};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      while (producing.load() || queue.Run(16) > 0) queue.Run(16);
    });
  }
  for (auto& t : threads) t.join();
  producing.store(false);
  for (auto& t : consumers) t.join();
  EXPECT_EQ(ran.load(), 4 * kPerProducer);
}

TEST(TaskQueueTest, TasksLeftOverAreDroppedUnrun) {
  int ran = 0;
  {
    TaskQueue queue(2);
    for (int i = 0; i < 5; ++i) queue.Push([&ran] { ++ran; });
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator::orvoclient
