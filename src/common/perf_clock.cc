/*
 * Supplies a nanosecond clock from the CPU's time-stamp counter, with the monotonic clock as
 * fallback. Init runs the calibration once: it measures the counter many times against
 * CLOCK_MONOTONIC, averages the central samples and turns that rate into multiply-and-shift
 * constants, which FioNow applies to the cycles counted since. A nonzero cycles_per_msec is the
 * signal that these shared constants are ready. The frequency read from /proc/cpuinfo is a
 * separate result that FioNow does not use.
 */
#include "common/perf_clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "orvo_log.h"

namespace dovex::orvo::common {

std::atomic<uint64_t> PerfClock::cycles_per_msec{0};
CycleConversion PerfClock::conversion;
uint64_t PerfClock::cycles_start = 0;
uint64_t PerfClock::invariant_cpu_freq = 0;

namespace {

// Without a time-stamp counter every reading is 0, so calibration fails and
// FioNow stays on the monotonic clock.
uint64_t ReadCounter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return 0;
#endif
}

uint64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(now.tv_nsec);
}

// ⌊log2 value⌋ for value ≥ 2, else 0.
uint32_t FloorLog2(uint64_t value) {
  uint32_t shift = 0;
  while (value > 1) {
    value >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

CycleConversion CycleConversion::ForRate(uint64_t cycles_per_msec) {
  const uint64_t max_ticks = cycles_per_msec * 3600000ull;  // one hour of cycles
  const uint64_t max_mult = UINT64_MAX / max_ticks;
  CycleConversion c;
  // The largest shift for which clock_mult stays within max_mult, so that a
  // remainder of less than one hour of cycles times clock_mult fits 64 bits.
  c.clock_shift = FloorLog2(max_mult * cycles_per_msec / 1000000ull);
  // At 3000000 cycles per ms the shift is 22 and clock_mult is 1398101, so 3000 cycles give (3000
  // * 1398101) >> 22 = 999 ns: both divisions round down.
  c.clock_mult = (1000000ull << c.clock_shift) / cycles_per_msec;
  // At that same rate an hour is 1.08e13 cycles, so a block is 2^43 cycles, about 49 minutes. A
  // power of two lets ToNanos split a distance with a shift and a mask.
  c.max_cycles_shift = FloorLog2(max_ticks);
  c.max_cycles_mask = (uint64_t{1} << c.max_cycles_shift) - 1;
  c.nsecs_for_max_cycles = (c.clock_mult << c.max_cycles_shift) >> c.clock_shift;
  return c;
}

void PerfClock::Init() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
      CalibrateCpuClock();
      if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
        COMMON_LOG(warning) << "FioNow init failed, FioNow will use MonoNow to get clock!";
      }
    }
    if (invariant_cpu_freq == 0) {
      invariant_cpu_freq = FetchCpuFrequency();
      if (invariant_cpu_freq == 0) {
        COMMON_LOG(warning) << "BrpcNow init failed, BrpcNow will use MonoNow to get clock!";
      }
    }
  });
}

// Readings from before and after a calibration count from different origins, so Init must come
// before the first of two readings that are to be subtracted.
uint64_t PerfClock::FioNow() {
  if (cycles_per_msec.load(std::memory_order_acquire) != 0) {
    return conversion.ToNanos(ReadCounter() - cycles_start);
  }
  return MonotonicNanos();
}

uint64_t PerfClock::GetClocksPerMsec() {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const uint64_t counter_start = ReadCounter();
  uint64_t counter_end = 0;
  int64_t elapsed_ns = 0;
  do {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The counter is read right after the clock, as at the start, so the delay between the two
    // reads largely cancels out.
    counter_end = ReadCounter();
    int64_t secs = now.tv_sec - start.tv_sec;
    int64_t nsecs = now.tv_nsec - start.tv_nsec;
    if (nsecs < 0) {
      --secs;
      nsecs += 1000000000;
    }
    elapsed_ns = secs * 1000000000 + nsecs;
  } while (elapsed_ns < 1280000);  // also spins on while time looks negative
  // For example, 3840000 cycles in 1280000 ns give 3000000 cycles per ms.
  return (counter_end - counter_start) * 1000000ull / static_cast<uint64_t>(elapsed_ns);
}

int PerfClock::CalibrateCpuClock() {
  constexpr int kSamples = 256;
  uint64_t samples[kSamples];
  GetClocksPerMsec();  // warm-up, discarded
  double mean = 0;
  double sum_sq = 0;  // running sum of squared deviations (Welford)
  for (int i = 0; i < kSamples; ++i) {
    samples[i] = GetClocksPerMsec();
    const double x = static_cast<double>(samples[i]);
    if (x != mean) {
      const double old_mean = mean;
      mean += (x - mean) / (i + 1.0);
      sum_sq += (x - old_mean) * (x - mean);
    }
  }
  if (samples[0] == 0 && samples[kSamples - 1] == 0) return 1;

  // Mean of the samples within one standard deviation of the mean.
  const double sd = std::sqrt(sum_sq / (kSamples - 1.0));
  uint64_t sum = 0;
  uint64_t count = 0;
  for (uint64_t sample : samples) {
    // Samples far from the mean, such as one stretched by an interruption, are left out. The
    // comparison includes equality so that identical samples, whose deviation is 0, all count.
    if (std::fabs(static_cast<double>(sample) - mean) <= sd) {
      sum += sample;
      ++count;
    }
  }
  const uint64_t rate = count != 0 ? sum / count : 0;
  if (rate == 0) return 1;  // a rate of 0 has no conversion

  conversion = CycleConversion::ForRate(rate);
  cycles_start = ReadCounter();
  // Published last: a thread that sees the rate also sees the constants.
  cycles_per_msec.store(rate, std::memory_order_release);
  return 0;
}

uint64_t PerfClock::ParseCpuFrequency(const char* block, size_t len) {
  const std::string_view text(block, len);
  int64_t value = 0;
  const size_t mhz = text.find("cpu MHz");
  if (mhz != std::string_view::npos) {
    size_t pos = mhz;
    // The search for a digit stops at the end of the line, so a line without a number leaves the
    // value 0 instead of taking digits from the next line.
    while (pos < text.size() && text[pos] != '\n' && (text[pos] < '0' || text[pos] > '9')) {
      ++pos;
    }
    int fraction_digits = 0;
    bool in_fraction = false;
    for (; pos < text.size() && text[pos] != '\n'; ++pos) {
      const char c = text[pos];
      if (c == '.') {
        in_fraction = true;
      } else if (c >= '0' && c <= '9') {
        if (value > (INT64_MAX - 9) / 10) return 0;  // not a frequency
        value = value * 10 + (c - '0');
        if (in_fraction) ++fraction_digits;
      }
    }
    // The digits were gathered without the point, so padding the fraction to six places turns MHz
    // into Hz: 2399.998 is read as 2399998 with three fraction digits and becomes 2399998000.
    for (; fraction_digits < 6; ++fraction_digits) {
      if (value > INT64_MAX / 10) return 0;
      value *= 10;
    }
  }
  const size_t flags = text.find("flags");
  if (flags == std::string_view::npos) return 0;
  const std::string_view flag_text = text.substr(flags);
  if (flag_text.find("constant_tsc") == std::string_view::npos ||
      flag_text.find("nonstop_tsc") == std::string_view::npos) {
    return 0;
  }
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

uint64_t PerfClock::FetchCpuFrequency() {
  const int fd = open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char block[4096];
  // Only what this one read returns is examined; a flag beyond it counts as absent and gives 0.
  const ssize_t got = read(fd, block, sizeof(block));
  close(fd);
  if (got <= 0) return 0;
  return ParseCpuFrequency(block, static_cast<size_t>(got));
}

}  // namespace dovex::orvo::common
