/*
 * Takes a thread pool through its life: normalising the thread limits, Start, submitting tasks,
 * Stop and Join. Tasks capture the test's locals by reference, so the tests join the executor
 * before they read the final results. Latches and counters hold threads at known points, so that
 * the state under test is reached without guessing at timing. The slow-task test alone depends on
 * real elapsed time, and reads its outcome from captured log records.
 */
#include "common/dynamic_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "sync_test_support.h"

namespace dovex::orvo::common {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;
using testing::Counter;
using testing::Latch;
using testing::LogCapture;
using testing::PollUntil;
using testing::ThisThreadName;

// __LINE__ expands here, so tasks sent through this helper all report the same source line. Tests
// that care about the source call DoExecute themselves.
bool Submit(Executor* executor, std::function<void()> fn) {
  return executor->DoExecute("dynamic_executor_test.cc", __LINE__, std::move(fn));
}

TEST(DynamicExecutorOptionsTest, NormalisationTable) {
  // A maximum below the minimum is raised to it: 5 and 3 give 5 and 5. A minimum above the
  // hardware count is discarded for the default of 2: 9 and 9 on 8 threads give 2 and 8. The
  // maximum is capped at 64 even on 200 threads.
  struct Case {
    unsigned hardware;
    uint32_t min, max;
    uint32_t want_min, want_max;
  } cases[] = {
      {8, 2, 4, 2, 4},    {8, 1, 4, 1, 4},     {8, 1, 1, 1, 1},  {8, 100, 100, 2, 8},
      {8, 0, 0, 2, 8},    {8, 5, 3, 5, 5},     {8, 9, 9, 2, 8},  {200, 10, 100, 10, 64},
      {200, 0, 0, 2, 64}, {0, 0, 0, 2, 2},     {0, 5, 9, 2, 2},  {1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    DynamicExecutorOptions options{c.min, c.max};
    NormalizeDynamicExecutorOptions(&options, c.hardware);
    EXPECT_EQ(options.min_threads, c.want_min) << c.hardware << " " << c.min << " " << c.max;
    EXPECT_EQ(options.max_threads, c.want_max) << c.hardware << " " << c.min << " " << c.max;
  }
}

TEST(DynamicExecutorOptionsTest, FactoriesNormaliseForThisMachine) {
  DynamicExecutorOptions want{3, 3};
  NormalizeDynamicExecutorOptions(&want);
  const DynamicExecutorOptions got = FixedSizeExecutorOptions(3);
  EXPECT_EQ(got.min_threads, want.min_threads);
  EXPECT_EQ(got.max_threads, want.max_threads);
  const DynamicExecutorOptions def = DefaultDynamicExecutorOptions();
  EXPECT_EQ(def.min_threads, 2u);
  // hardware_concurrency may return 0 when the count is unknown; the outer max still gives 2 then.
  EXPECT_EQ(def.max_threads, std::max(2u, std::min(std::thread::hardware_concurrency(), 64u)));
}

TEST(DynamicExecutorOptionsDeathTest, NullOptionsFailTheCheck) {
  // A death test matches the child process's standard error, so the statement first points
  // standard output there. The redirect happens in the child and leaves the test process alone.
  EXPECT_DEATH(
      {
        // The failed-check line goes to standard output.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        NormalizeDynamicExecutorOptions(nullptr, 8);
      },
      "orvo abort `_options' failed");
}

TEST(DynamicExecutorTest, RunsEveryAcceptedTaskOnNamedThreads) {
  for (DynamicExecutorOptions options : {DynamicExecutorOptions{3, 3}, DynamicExecutorOptions{2, 4}}) {
    SCOPED_TRACE(options.max_threads);
    DynamicExecutor executor(options);
    std::string late;
    EXPECT_FALSE(executor.DoExecute("f.cc", 1, [] {})) << "accepted before Start";
    ASSERT_EQ(executor.Start(), 0);
    // A repeated Start must also report success.
    ASSERT_EQ(executor.Start(), 0);
    Counter ran;
    std::mutex mu;
    std::vector<std::string> names;
    constexpr int kTasks = 2000;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(Submit(&executor, [&] {
        {
          // The name is stored before ran.Add(), so once the counter reaches kTasks all the names
          // are in the vector.
          std::lock_guard<std::mutex> guard(mu);
          names.push_back(ThisThreadName());
        }
        ran.Add();
      }));
    }
    ASSERT_TRUE(ran.WaitFor(kTasks));
    executor.Join();
    // The threads are joined, so names can be read without the lock.
    for (const std::string& name : names) {
      EXPECT_THAT(name, MatchesRegex("exec-(mgr|[0-9]+|spare[0-9]+):[0-9]+")) << name;
    }
    EXPECT_EQ(executor.consumer_count(), 0);
  }
}

TEST(DynamicExecutorTest, TaskQueuedWhileOneThreadIsBusyWakesASleepingOne) {
  // With limits 2 and 2 there is no room for a spare thread, so only waking the sleeper can get
  // the second task run. Limits 2 and 4 repeat the check where spares are allowed.
  for (DynamicExecutorOptions options : {DynamicExecutorOptions{2, 2}, DynamicExecutorOptions{2, 4}}) {
    DynamicExecutor executor(options);
    executor.Start();
    // Both core threads asleep: a task must wake one of them.
    ASSERT_TRUE(PollUntil([&] { return executor.idle_count() == 2; }));
    Latch busy, release, second_ran;
    ASSERT_TRUE(Submit(&executor, [&] {
      busy.Set();
      release.Wait();
    }));
    // Waiting here makes sure that one thread is occupied before the second task is queued.
    ASSERT_TRUE(busy.Wait());
    ASSERT_TRUE(Submit(&executor, [&] { second_ran.Set(); }));
    EXPECT_TRUE(second_ran.Wait()) << "the second task waited behind the busy thread";
    release.Set();
    executor.Join();
  }
}

TEST(DynamicExecutorTest, EveryTaskAcceptedAroundStopRunsBeforeJoinReturns) {
  // Producers race with Stop; whatever DoExecute accepted must have run.
  for (int round = 0; round < 20; ++round) {
    DynamicExecutor executor({2, 4});
    executor.Start();
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 8; ++p) {
      producers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          // The callable is a named variable, so that it can be inspected after a refusal; an
          // accepted one has been moved away, hence a new one each turn.
          std::function<void()> task = [&] { ran.fetch_add(1); };
          if (!executor.DoExecute("f.cc", 1, std::move(task))) {
            // A refused callable stays with the caller.
            EXPECT_TRUE(static_cast<bool>(task));
            break;
          }
          // Counted only after DoExecute returns, so ran may briefly be ahead of accepted. The two
          // are compared once the producers and the executor have been joined.
          accepted.fetch_add(1);
        }
      });
    }
    go = true;
    // The threshold moves the moment of Stop from round to round: after at least one accepted task
    // in round 0, after more than 1900 in round 19.
    ASSERT_TRUE(PollUntil([&] { return accepted.load() > 100 * round; }));
    executor.Stop();
    // Producers leave their loop only on a refusal, so joining them before Stop would never end.
    for (auto& t : producers) t.join();
    executor.Join();
    ASSERT_EQ(ran.load(), accepted.load()) << "round " << round;
    EXPECT_FALSE(executor.DoExecute("f.cc", 1, [] {})) << "accepted after Join";
  }
}

TEST(DynamicExecutorTest, SparesJoinUnderBacklogUpToTheMaximum) {
  DynamicExecutor executor({2, 4});
  executor.Start();
  // Park the consumer, so that the manager runs the backlog: only the manager
  // starts spares, one per task it finishes while more than two wait.
  Latch parked, release;
  // Declared apart from its assignment so that the lambda can capture the variable and submit
  // itself again.
  std::function<void()> park;
  park = [&] {
    // If the manager picks the task up, it queues it again, until the consumer thread takes it.
    // The rfind call with position 0 is a prefix test.
    if (ThisThreadName().rfind("exec-mgr", 0) == 0) {
      ASSERT_TRUE(Submit(&executor, park));
      return;
    }
    parked.Set();
    release.Wait();
  };
  ASSERT_TRUE(Submit(&executor, park));
  ASSERT_TRUE(parked.Wait());

  Latch gate;
  Counter ran;
  std::atomic<int> most_spares{0};
  constexpr int kTasks = 100;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(Submit(&executor, [&] {
      gate.Wait();
      // A spare holds on until the manager has started the second one, so
      // the backlog lasts that long.
      if (ThisThreadName().rfind("exec-spare", 0) == 0) {
        EXPECT_TRUE(PollUntil([&] { return executor.spare_count() >= 2; }));
      }
      int seen = executor.spare_count();
      int prev = most_spares.load();
      // Keeps the largest count seen. A failed exchange reloads prev, so the loop ends when this
      // value is stored or another thread has stored one at least as large.
      while (seen > prev && !most_spares.compare_exchange_weak(prev, seen)) {
      }
      ran.Add();
    }));
  }
  gate.Set();
  ASSERT_TRUE(ran.WaitFor(kTasks));
  // The maximum of 4 less the 2 core threads leaves room for two spares, and both are still there
  // after the backlog is gone.
  EXPECT_EQ(executor.spare_count(), 2);
  EXPECT_LE(most_spares.load(), 2);
  // The parked consumer has to be let go first, or Join would wait for it forever.
  release.Set();
  executor.Join();
  EXPECT_EQ(executor.spare_count(), 0);
}

TEST(DynamicExecutorTest, SlowTaskNamesItsSourceOrItsStack) {
  LogCapture capture;
  DynamicExecutor executor({2, 2});
  executor.Start();
  Counter ran;
  auto slow = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ran.Add();
  };
  ASSERT_TRUE(executor.DoExecute("src/a/b.cc", 12, slow));
  // With an empty file name there is no source to print, so the log record carries a stack
  // instead.
  ASSERT_TRUE(executor.DoExecute("", 0, slow));
  ASSERT_TRUE(executor.DoExecute("quick.cc", 1, [&] { ran.Add(); }));
  ASSERT_TRUE(ran.WaitFor(3));
  // The counter is raised inside the task, before its cost can be logged, so the records are read
  // only after Join.
  executor.Join();

  int costs = 0;
  bool source = false, stack = false;
  for (const auto& r : capture.Records()) {
    if (r.message.find("task cost ") != std::string::npos) {
      ++costs;
      // The pattern accepts 801 ms and up but not 800, which leaves a margin below the 900 ms
      // sleep.
      EXPECT_THAT(r.message, ContainsRegex("task cost (8[0-9][1-9]|8[1-9][0-9]|9[0-9][0-9]|[0-9]{4,})ms!$"));
      EXPECT_EQ(r.severity, 3);
    }
    // The directories are cut off: src/a/b.cc is logged as b.cc.
    source |= r.message.find("] source: b.cc:12") != std::string::npos;
    stack |= r.message.find("] stack:\n") != std::string::npos;
    EXPECT_EQ(r.message.find("quick.cc"), std::string::npos);
  }
  EXPECT_EQ(costs, 2);
  EXPECT_TRUE(source);
  EXPECT_TRUE(stack);
}

}  // namespace
}  // namespace dovex::orvo::common
