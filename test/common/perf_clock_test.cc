#include "common/perf_clock.h"

#include <time.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

uint64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec;
}

TEST(CycleConversionTest, ConstantsForA2400MHzCounter) {
  const CycleConversion c = CycleConversion::ForRate(2400000);
  EXPECT_EQ(c.clock_shift, 22u);
  EXPECT_EQ(c.clock_mult, 1747626u);
  EXPECT_EQ(c.max_cycles_shift, 42u);
  EXPECT_EQ(c.max_cycles_mask, (uint64_t{1} << 42) - 1);
  EXPECT_EQ(c.nsecs_for_max_cycles, 1832518680576u);
  EXPECT_EQ(c.ToNanos(0), 0u);
  EXPECT_EQ(c.ToNanos(2400000000u), 999999618u);  // one second of cycles
  // Ten hours: whole blocks plus a remainder, without overflow.
  const uint64_t ten_hours = 2400000ull * 36000000ull;
  EXPECT_NEAR(static_cast<double>(c.ToNanos(ten_hours)), 36000e9, 36000e9 * 1e-6);
}

TEST(PerfClockTest, ParseCpuFrequencyNeedsAnInvariantCounter) {
  const std::string both = "flags\t\t: fpu tsc constant_tsc nonstop_tsc sse2\n";
  const std::string constant_only = "flags\t\t: fpu tsc constant_tsc sse2\n";
  const struct {
    std::string block;
    uint64_t hz;
  } cases[] = {
      {"processor\t: 0\ncpu MHz\t\t: 2400.000\n" + both, 2400000000u},
      {"cpu MHz\t\t: 2400.000\n" + constant_only, 0},
      {"cpu MHz\t\t: 3000\n" + both, 3000000000u},
      {"cpu MHz\t\t: 2893.204\n" + both, 2893204000u},
      {"cpu MHz\t\t: 1.234567\n" + both, 1234567u},  // six fraction digits: as read
      {"model name\t: x\n" + both, 0},                 // no "cpu MHz"
      {"cpu MHz\t\t: 2400.000\n", 0},                 // no "flags"
      {"cpu MHz\t\t:\n" + both, 0},                   // no digits on the line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PerfClock::ParseCpuFrequency(c.block.data(), c.block.size()), c.hz) << c.block;
  }
}

TEST(PerfClockTest, UncalibratedClockIsTheMonotonicClock) {
  if (PerfClock::cycles_per_msec != 0) GTEST_SKIP() << "calibrated earlier in this process";
  const uint64_t before = MonotonicNanos();
  const uint64_t now = PerfClock::FioNow();
  const uint64_t after = MonotonicNanos();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

#if defined(__x86_64__)
// The calibrated clock starts near 0 and runs at the monotonic clock's rate;
// the bounds are loose, they catch a wrong scale or origin, not jitter.
TEST(PerfClockTest, CalibratedClockFollowsTheMonotonicClock) {
  PerfClock::Init();
  ASSERT_NE(PerfClock::cycles_per_msec, 0u);
  const uint64_t fio_start = PerfClock::FioNow();
  const uint64_t mono_start = MonotonicNanos();
  EXPECT_LT(fio_start, 3600ull * 1000000000ull);

  while (MonotonicNanos() - mono_start < 50000000) {
  }
  const uint64_t fio_elapsed = PerfClock::FioNow() - fio_start;
  const uint64_t mono_elapsed = MonotonicNanos() - mono_start;
  EXPECT_GT(fio_elapsed, mono_elapsed / 2);
  EXPECT_LT(fio_elapsed, mono_elapsed * 2);

  // A second Init does no work and changes nothing.
  const uint64_t rate = PerfClock::cycles_per_msec;
  PerfClock::Init();
  EXPECT_EQ(PerfClock::cycles_per_msec, rate);
}
#endif

}  // namespace
}  // namespace dovex::orvo::common
