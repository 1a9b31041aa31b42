/*
 * Checks the timer that runs callables at given time points, on its own thread or on an executor
 * bound to it. DoExecuteAt returns an id, which Cancel takes, or 0 when the timer refuses. Tasks
 * may be scheduled before Start, and Join drops those not yet due. The tests record what ran in a
 * Journal and wait on its count, so they rely on the order of tasks and not on exact times.
 */
#include "common/timed_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sync_test_support.h"

namespace dovex::orvo::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::MatchesRegex;
using testing::Counter;
using testing::Latch;
using testing::ThisThreadName;

// Records the names of the tasks that ran, in order.
class Journal {
 public:
  // The returned function points back to this Journal, which must therefore outlive the task.
  std::function<void()> Task(std::string name) {
    return [this, name] {
      {
        std::lock_guard<std::mutex> guard(mu_);
        names_.push_back(name);
      }
      // Counted only after the name is stored, so once WaitFor(n) succeeds, Names holds at least n
      // entries.
      count_.Add();
    };
  }
  bool WaitFor(int n) { return count_.WaitFor(n); }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> guard(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  Counter count_;
};

TEST(TimedExecutorTest, IdsCountOnAcrossJoinAndCancelOnlyFindsScheduledTasks) {
  auto timer = NewTimer();
  // An hour ahead, so these tasks stay scheduled for the whole test.
  const auto far = Clock::now() + 1h;
  EXPECT_EQ(timer->DoExecuteAt("", 0, far, [] {}), 1u);  // accepted before Start
  EXPECT_EQ(timer->DoExecuteAt("", 0, far, [] {}), 2u);
  ASSERT_EQ(timer->Start(), 0);
  Journal journal;
  const uint64_t ran = timer->DoExecuteAt("", 0, Clock::now(), journal.Task("now"));
  EXPECT_EQ(ran, 3u);
  ASSERT_TRUE(journal.WaitFor(1));
  timer->Join();  // discards 1 and 2
  ASSERT_EQ(timer->Start(), 0);
  const uint64_t fresh = timer->DoExecuteAt("", 0, far, [] {});
  EXPECT_EQ(fresh, 4u);
  // Id 1 was discarded by Join, 3 has already run, and 0 and 99 were never given out. Id 4 is
  // found once; the second try fails because the first removed it.
  struct Case {
    uint64_t id;
    bool found;
  } cases[] = {{1, false}, {ran, false}, {0, false}, {99, false}, {fresh, true}, {fresh, false}};
  for (const Case& c : cases) EXPECT_EQ(timer->Cancel(c.id), c.found) << c.id;
  timer->Join();
}

TEST(TimedExecutorTest, RunsInTimeOrderAndCancelLeavesTheOtherOfOneTimePoint) {
  auto timer = NewTimer();
  timer->Start();
  Journal journal;
  // The 30 ms leave time to schedule all five tasks and cancel one before the first is due.
  const auto base = Clock::now() + 30ms;
  timer->DoExecuteAt("", 0, base + 20ms, journal.Task("c"));
  timer->DoExecuteAt("", 0, base, journal.Task("a1"));
  const uint64_t a2 = timer->DoExecuteAt("", 0, base, journal.Task("a2"));
  timer->DoExecuteAt("", 0, base, journal.Task("a3"));
  timer->DoExecuteAt("", 0, base + 10ms, journal.Task("b"));
  EXPECT_TRUE(timer->Cancel(a2));
  ASSERT_TRUE(journal.WaitFor(4));
  // Tasks of one time point run in the order they were scheduled, and cancelling a2 leaves its
  // neighbours a1 and a3 in place.
  EXPECT_EQ(journal.Names(), (std::vector<std::string>{"a1", "a3", "b", "c"}));
  timer->Join();
}

TEST(TimedExecutorTest, EarlierTaskWakesTheSleepingTimer) {
  auto timer = NewTimer();
  timer->Start();
  Journal journal;
  timer->DoExecuteAt("", 0, Clock::now() + 1h, journal.Task("far"));
  // The far task's hour is the timer's sleep; the new one must not wait for it.
  timer->DoExecuteAt("", 0, Clock::now() + 5ms, journal.Task("near"));
  ASSERT_TRUE(journal.WaitFor(1));
  std::string name;
  Latch named;
  timer->DoExecuteAt("", 0, Clock::now(), [&] {
    name = ThisThreadName();
    named.Set();
  });
  ASSERT_TRUE(named.Wait());
  EXPECT_THAT(name, MatchesRegex("exec-timer:[0-9]+"));
  timer->Join();
  // Checked after Join, which shows that the far task was dropped and not run early.
  EXPECT_EQ(journal.Names(), (std::vector<std::string>{"near"}));
}

TEST(TimedExecutorTest, BoostClockTimePointsScheduleToo) {
  TimedExecutorImpl timer(nullptr);
  timer.Start();
  Journal journal;
  timer.DoExecuteAt("", 0, boost::chrono::steady_clock::now() + boost::chrono::milliseconds(20),
                    journal.Task("later"));
  // Scheduled second but due first, so the order shows that Boost time points are compared by
  // time.
  timer.DoExecuteAt("", 0, boost::chrono::steady_clock::now(), journal.Task("now"));
  ASSERT_TRUE(journal.WaitFor(2));
  EXPECT_EQ(journal.Names(), (std::vector<std::string>{"now", "later"}));
  timer.Join();
}

TEST(TimedExecutorTest, StoppedTimerRefusesAndLeavesTheCallableWithTheCaller) {
  auto timer = NewTimer();
  timer->Start();
  timer->Stop();
  std::function<void()> task = [] {};
  // std::move is only a cast, so a refusing timer can leave the callable untouched, and the caller
  // may still run it.
  EXPECT_EQ(timer->DoExecuteAt("", 0, Clock::now(), std::move(task)), 0u);
  EXPECT_TRUE(static_cast<bool>(task));
  timer->Join();
}

TEST(TimedExecutorTest, BoundTimerHandsDueTasksToItsExecutor) {
  auto executor = NewFixedSizeExecutor(2);
  executor->Start();
  auto timer = NewTimer(executor.get());
  timer->Start();
  std::string name;
  Latch ran;
  timer->DoExecuteAt("timed_executor_test.cc", __LINE__, Clock::now() + 5ms, [&] {
    name = ThisThreadName();
    ran.Set();
  });
  ASSERT_TRUE(ran.Wait());
  // The name is an executor thread's, not "exec-timer", so the timer only handed the task over.
  EXPECT_THAT(name, MatchesRegex("exec-[0-9]+:[0-9]+"));
  // Timer before executor, as its owners do.
  timer->Stop();
  executor->Stop();
  timer->Join();
  executor->Join();
}

}  // namespace
}  // namespace dovex::orvo::common
