/*
 * Checks how RatelimitRS lets a burst of calls through per window, counts the refused ones and
 * reports them later. RatelimitState takes the interval first, then the burst, and holds the
 * counters the tests read.
 */
#include "common/thread_pool/ratelimit_rs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log_test_support.h"
#include "../sync_test_support.h"

namespace dovex::orvo::common {
namespace {

TEST(RatelimitRSTest, ZeroIntervalAlwaysPassesAndCountsNothing) {
  RatelimitState state(0, 1);
  // Three passes with a burst of 1: a zero interval switches the limit off before any counter or
  // the window start is touched.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RatelimitRS(state, "f", 1));
  EXPECT_EQ(state.passed.load(), 0);
  EXPECT_EQ(state.suppressed.load(), 0);
  EXPECT_EQ(state.window_start.load(), 0);
}

TEST(RatelimitRSTest, BurstPassesPerWindowAndTheNextWindowReportsTheRest) {
  testing::LogCapture capture;
  RatelimitState state(1, 1);
  EXPECT_TRUE(RatelimitRS(state, "ThreadProcess", 42));
  EXPECT_NE(state.window_start.load(), 0);
  int refused = 0;
  // The window ends once the clock is more than one whole second past its start.
  ASSERT_TRUE(testing::PollUntil([&] {
    if (RatelimitRS(state, "ThreadProcess", 42)) return true;
    ++refused;
    return false;
  }));
  EXPECT_GT(refused, 0);
  EXPECT_EQ(state.suppressed.load(), 0);
  // The pass that opens the new window is already counted in it, while the refused count went to
  // the log and restarted at 0.
  EXPECT_EQ(state.passed.load(), 1);
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].message.find("ThreadProcess:42 " + std::to_string(refused) + " callbacks suppressed."),
            std::string::npos)
      << records[0].message;
}

TEST(RatelimitRSTest, ZeroBurstRefusesEverything) {
  RatelimitState state(60, 0);
  EXPECT_FALSE(RatelimitRS(state, "f", 1));
  EXPECT_FALSE(RatelimitRS(state, "f", 1));
  EXPECT_EQ(state.suppressed.load(), 2);
}

}  // namespace
}  // namespace dovex::orvo::common
