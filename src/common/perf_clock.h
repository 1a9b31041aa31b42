#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dovex::orvo::common {

// Conversion of time-stamp counter cycles to nanoseconds for one counter rate:
// a distance d is split into blocks of 2^max_cycles_shift cycles (at most one
// hour each) and a remainder, so that no product overflows 64 bits.
struct CycleConversion {
  uint32_t clock_shift = 0;
  uint64_t clock_mult = 0;  // ns = (cycles * clock_mult) >> clock_shift
  uint32_t max_cycles_shift = 0;
  uint64_t max_cycles_mask = 0;  // 2^max_cycles_shift - 1
  uint64_t nsecs_for_max_cycles = 0;

  // The constants for a counter of `cycles_per_msec` (> 0) cycles per ms.
  static CycleConversion ForRate(uint64_t cycles_per_msec);

  uint64_t ToNanos(uint64_t cycles) const {
    return (cycles >> max_cycles_shift) * nsecs_for_max_cycles +
           (((cycles & max_cycles_mask) * clock_mult) >> clock_shift);
  }
};

// A cheap nanosecond clock for timing operations. After Init has calibrated
// the x86 time-stamp counter against the monotonic clock, FioNow costs one
// counter read and a few multiplications; without a calibration it reads the
// monotonic clock. Only differences of FioNow values are meaningful.
class PerfClock {
 public:
  // Calibrates the counter and reads the CPU frequency, once per process
  // whoever calls first (about a third of a second of busy work); other
  // callers wait for it. Logs a warning for each step that fails.
  static void Init();

  // Nanoseconds since the end of calibration, or of the monotonic clock when
  // there was none. May be called from any thread at any time.
  static uint64_t FioNow();

  // One measurement of counter cycles per millisecond, spinning for 1.28 ms.
  static uint64_t GetClocksPerMsec();

  // Measures the counter's rate and, on success, publishes it with the
  // conversion constants. 0 on success, 1 when the counter gave zero rates
  // (nothing is changed then).
  static int CalibrateCpuClock();

  // The CPU's nominal frequency in Hz from the first block of /proc/cpuinfo,
  // when its counter is constant and non-stop; otherwise 0.
  static uint64_t FetchCpuFrequency();

  // FetchCpuFrequency's reading of a /proc/cpuinfo block: the first "cpu MHz"
  // value in Hz, provided "constant_tsc" and "nonstop_tsc" both follow the
  // first "flags"; otherwise 0.
  static uint64_t ParseCpuFrequency(const char* block, size_t len);

  // 0 until a calibration succeeds; FioNow tests it first, and it is stored
  // last, after the other calibration values.
  static std::atomic<uint64_t> cycles_per_msec;
  static CycleConversion conversion;
  static uint64_t cycles_start;  // counter value at the end of calibration
  // The CPU's frequency in Hz when the counter is invariant, else 0.
  static uint64_t invariant_cpu_freq;
};

}  // namespace dovex::orvo::common
