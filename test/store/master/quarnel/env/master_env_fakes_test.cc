// The fakes that manager tests are handed in place of the process's timer and
// update thread: what those tests rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "inline_update_runner.h"
#include "manual_timer.h"

namespace dovex::orvo::testing {
namespace {

using std::chrono::milliseconds;

TEST(ManualTimerTest, EventsRunInDueOrderAtTheirOwnTimeOnlyWhenTheClockGetsThere) {
  ManualTimer timer;
  const auto start = timer.Now();
  std::vector<std::string> runs;
  const auto record = [&](const std::string& name) {
    runs.push_back(name + "@" + std::to_string((timer.Now() - start) / milliseconds(1)));
  };
  timer.AddEventAfter(30, record, "c");
  timer.AddEventAfter(10, record, "a");
  timer.AddEventAfter(10, record, "b");  // same time: after "a"
  // An event that re-arms itself, as a periodic check does.
  timer.AddEventAfter(20, [&] {
    record("tick");
    timer.AddEventAfter(5, record, "re-armed");
  });

  timer.Advance(milliseconds(9));
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(timer.pending(), 4u);
  timer.Advance(milliseconds(21));
  EXPECT_EQ(runs, (std::vector<std::string>{"a@10", "b@10", "tick@20", "re-armed@25", "c@30"}));
  EXPECT_EQ(timer.Now() - start, milliseconds(30));

  timer.AddEventAfter(0, record, "now");
  timer.AddEventAfter(1000, record, "cancelled");
  timer.RunDue();
  EXPECT_EQ(runs.back(), "now@30");
  timer.CancelAllEvents();
  timer.Advance(milliseconds(5000));
  EXPECT_EQ(runs.back(), "now@30");
}

TEST(InlineUpdateRunnerTest, TasksRunAtOnceOneAtATimeInSubmissionOrder) {
  InlineUpdateRunner runner;
  std::vector<std::string> runs;
  ASSERT_TRUE(runner.Submit([&] {
    runs.push_back("outer begins");
    runner.Submit([&] { runs.push_back("inner"); });
    runs.push_back("outer ends");
  }));
  EXPECT_EQ(runs, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
  EXPECT_EQ(runner.ran(), 2u);

  // A full queue: outside work is refused; the master's own waits for room.
  runner.RefuseWith(InlineUpdateRunner::Refusal::kBusy);
  std::vector<InlineUpdateRunner::Refusal> told;
  auto tell = [&](InlineUpdateRunner::Refusal why) { told.push_back(why); };
  EXPECT_FALSE(runner.SubmitFromOutside([&] { runs.push_back("refused"); }, tell));
  EXPECT_TRUE(runner.Submit([&] { runs.push_back("waited 1"); }, tell));
  EXPECT_TRUE(runner.Submit([&] { runs.push_back("waited 2"); }, tell));
  EXPECT_EQ(told, std::vector<InlineUpdateRunner::Refusal>{InlineUpdateRunner::Refusal::kBusy});
  EXPECT_EQ(runner.ran(), 2u);
  runner.RefuseWith(std::nullopt);
  EXPECT_EQ(runs, (std::vector<std::string>{"outer begins", "outer ends", "inner", "waited 1",
                                            "waited 2"}));
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace dovex::orvo::testing
