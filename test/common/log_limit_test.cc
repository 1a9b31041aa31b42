#include "common/log_limit.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

constexpr char kFile[] = "/src/store/a.cc";

struct Call {
  int64_t now_s;
  bool limited;
  uint64_t count;  // count out after the call (0 when untouched)
};

void RunCalls(int64_t interval, uint64_t max, const std::vector<Call>& calls) {
  LogLimitRecorder recorder;
  for (size_t i = 0; i < calls.size(); ++i) {
    uint64_t count = 0;
    EXPECT_EQ(recorder.ShouldLimitAt(calls[i].now_s, kFile, 7, interval, max, &count), calls[i].limited)
        << "call " << i;
    EXPECT_EQ(count, calls[i].count) << "call " << i;
  }
}

TEST(LogLimitRecorderTest, OneWriteEveryTenSeconds) {
  RunCalls(10, 1, {{100, false, 1}, {101, true, 0}, {105, true, 0}, {111, false, 4}});
}

TEST(LogLimitRecorderTest, TenPerSecondCountsSuppressedCalls) {
  std::vector<Call> calls;
  for (uint64_t i = 1; i <= 10; ++i) calls.push_back({500, false, i});
  calls.push_back({500, true, 0});
  calls.push_back({500, true, 0});
  calls.push_back({501, false, 13});
  RunCalls(1, 10, calls);
}

TEST(LogLimitRecorderTest, WindowEdgesAndZeroMaximum) {
  // A difference equal to the interval opens a new window.
  RunCalls(10, 1, {{100, false, 1}, {110, false, 2}});
  // The first call of a window writes even with a maximum of 0.
  RunCalls(10, 0, {{100, false, 1}, {101, true, 0}, {110, false, 3}});
  // Before the clock reaches the interval, the first window started at 0.
  RunCalls(10, 1, {{3, false, 1}, {9, true, 0}, {10, false, 3}});
}

TEST(LogLimitRecorderTest, NoIntervalNeverLimits) {
  for (int64_t interval : {0, -5}) {
    LogLimitRecorder recorder;
    for (int i = 0; i < 3; ++i) {
      uint64_t count = 0;
      EXPECT_FALSE(recorder.ShouldLimit(kFile, 7, interval, 0, &count));
      EXPECT_EQ(count, 0u);
    }
  }
}

TEST(LogLimitRecorderTest, SitesAreSeparateByLineAndFile) {
  static const char kSameFileOtherCopy[] = "/src/store/a.cc";
  LogLimitRecorder recorder;
  uint64_t count = 0;
  EXPECT_FALSE(recorder.ShouldLimitAt(100, kFile, 7, 10, 1, &count));
  EXPECT_FALSE(recorder.ShouldLimitAt(100, kFile, 8, 10, 1, &count));
  EXPECT_FALSE(recorder.ShouldLimitAt(100, "/src/store/b.cc", 7, 10, 1, &count));
  // Files are compared by content, not by address.
  EXPECT_TRUE(recorder.ShouldLimitAt(100, kSameFileOtherCopy, 7, 10, 1, &count));
}

TEST(LogShouldLimitTest, EachThreadHasItsOwnRecord) {
  // Interval long enough that both threads fall in one window.
  uint64_t counts[2] = {0, 0};
  bool limited[2] = {true, true};
  auto run = [&](int i) { limited[i] = LogShouldLimit(kFile, 99, 3600, 1, &counts[i]); };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(limited[i]);
    EXPECT_EQ(counts[i], 1u);
  }
}

TEST(MakeLimitStrTest, Tags) {
  struct Case {
    int64_t interval;
    uint64_t max;
    uint64_t count;
    const char* tag;
  };
  const Case cases[] = {
      {10, 1, 3, "[1/10:3]"},
      {1, 10, 13, "[10/1:13]"},
      {0, 1, 1, ""},
      {-5, 1, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeLimitStr(c.interval, c.max, c.count), c.tag);
  }
}

}  // namespace
}  // namespace dovex::orvo::common
