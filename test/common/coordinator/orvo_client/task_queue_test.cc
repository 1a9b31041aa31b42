// The queue of callbacks that Completion runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/coordinator/orvo_client/task_queue.h"

namespace dovex::orvo::common::coordinator::orvoclient {
namespace {

// TryPush takes the task out of the pointer only when it accepts it. On a refusal the task is
// still in owned and is destroyed on return, so use this only where a refused task may be lost.
bool Offer(TaskQueue& queue, Task task) {
  auto owned = std::make_unique<Task>(std::move(task));
  return queue.TryPush(owned);
}

TEST(TaskQueueTest, RunsTheOldestTasksFirstUpToTheCount) {
  TaskQueue queue;
  std::vector<int> ran;
  EXPECT_EQ(queue.Run(5), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Offer(queue, [&ran, i] { ran.push_back(i); }));
  // Zero and negative counts run nothing even though three tasks wait; the next call still starts
  // at task 0.
  EXPECT_EQ(queue.Run(0), 0);
  EXPECT_EQ(queue.Run(-1), 0);
  EXPECT_EQ(queue.Run(2), 2);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(queue.Run(5), 1);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

// The queue holds 10240 tasks; the next is refused and stays with its
// producer until a task has run.
TEST(TaskQueueTest, AFullQueueRefusesUntilATaskRan) {
  TaskQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 10240; ++i) ASSERT_TRUE(Offer(queue, [&ran, i] { ran.push_back(i); })) << i;
  auto refused = std::make_unique<Task>([&ran] { ran.push_back(-1); });
  EXPECT_FALSE(queue.TryPush(refused));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(queue.Run(1), 1);
  EXPECT_TRUE(queue.TryPush(refused));
  EXPECT_EQ(refused, nullptr);
  EXPECT_FALSE(Offer(queue, [] {}));
  // Task 0 has run, so 1 to 10239 and the formerly refused task are left: 10240 in all. That task
  // joined at the tail, so its -1 comes last, at index 10240.
  EXPECT_EQ(queue.Run(20000), 10240);
  ASSERT_EQ(ran.size(), 10241u);
  EXPECT_EQ(ran[10239], 10239);
  EXPECT_EQ(ran.back(), -1);
}

// A producer that meets a full queue runs waiting tasks itself to make room,
// as the watch retries do with ten at a time.
TEST(TaskQueueTest, AProducerMakesRoomByRunningWaitingTasks) {
  TaskQueue queue(16);
  int ran = 0;
  while (Offer(queue, [&ran] { ++ran; })) {
  }
  int refusals = 0;
  bool pushed_ran = false;
  // The queue is full, so the first try calls the handler, which runs ten old tasks. The second
  // try finds room, hence one refusal, and the new task waits behind the remaining old ones.
  PushUntilQueued(queue, [&pushed_ran] { pushed_ran = true; }, [&] {
    ++refusals;
    EXPECT_EQ(queue.Run(10), 10);
  });
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(ran, 10);
  EXPECT_FALSE(pushed_ran);
  queue.Run(100);
  EXPECT_TRUE(pushed_ran);
}

TEST(TaskQueueTest, ProducersAndConsumersOnManyThreads) {
  TaskQueue queue(64);
  std::atomic<int> ran{0};
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) PushUntilQueued(queue, [&ran] { ran.fetch_add(1); }, [] {});
    });
  }
  std::atomic<bool> producing{true};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      while (producing.load() || queue.Run(16) > 0) queue.Run(16);
    });
  }
  // The consumers must already be running here: 20000 tasks pass through room for 64, and the
  // producers' empty handler only retries.
  for (auto& t : threads) t.join();
  // Cleared only once no producer is left. A consumer then stops when Run finds the queue empty,
  // so nothing stays behind.
  producing.store(false);
  for (auto& t : consumers) t.join();
  EXPECT_EQ(ran.load(), 4 * kPerProducer);
}

// The counter outlives the inner block, whose end destroys the queue with five tasks waiting.
TEST(TaskQueueTest, TasksLeftOverAreDroppedUnrun) {
  int ran = 0;
  {
    TaskQueue queue(8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Offer(queue, [&ran] { ++ran; }));
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator::orvoclient
