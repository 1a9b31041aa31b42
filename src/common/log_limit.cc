/*
 * Decides whether the log statement at one source line may write in the current window.
 * LogShouldLimit passes the call to the calling thread's own recorder, so the counters need no
 * lock and each thread has its own allowance. MakeLimitStr then turns the returned count into the
 * tag.
 */
#include "common/log_limit.h"

#include <time.h>

#include <fmt/format.h>

namespace dovex::orvo::common {

bool LogLimitRecorder::ShouldLimit(std::string_view file, int line, int64_t interval_s,
                                   uint64_t max_count, uint64_t* count) {
  if (interval_s <= 0) {
    return false;
  }
  return ShouldLimitAt(GetTimeS(), file, line, interval_s, max_count, count);
}

bool LogLimitRecorder::ShouldLimitAt(int64_t now_s, std::string_view file, int line,
                                     int64_t interval_s, uint64_t max_count, uint64_t* count) {
  if (interval_s <= 0) {
    return false;
  }
  LogLimitInfo& site = sites_[file][line];
  // With interval 10 and max 3, five calls from second 100 store count 5 and the last two are
  // limited. The call at second 110 opens a window and reports 5 + 1 = 6.
  if (now_s - site.window_start_s < interval_s) {
    const uint64_t old = site.count;
    site.count = old + 1;
    if (old < max_count) {
      *count = old + 1;
      return false;
    }
    return true;
  }
  // The first call of a new window always writes, and its count tells how
  // many calls the previous window saw.
  *count = site.count + 1;
  site.window_start_s = now_s;
  site.count = 1;
  return false;
}

int64_t LogLimitRecorder::GetTimeS() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

bool LogShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count) {
  thread_local LogLimitRecorder pl_recorder;
  return pl_recorder.ShouldLimit(file, line, interval_s, max_count, count);
}

std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count) {
  if (interval_s <= 0) {
    return {};
  }
  return fmt::format("[{}/{}:{}]", max_count, interval_s, count);
}

}  // namespace dovex::orvo::common
