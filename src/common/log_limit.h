#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dovex::orvo::common {

// Rate limiting of log statements: per call site (source file and line) and
// per thread, in windows of whole seconds of the monotonic clock.

// The record of one call site.
struct LogLimitInfo {
  int64_t window_start_s = 0;  // start of the current window, monotonic seconds
  uint64_t count = 0;          // times the site was reached in that window
};

class LogLimitRecorder {
 public:
  LogLimitRecorder() = default;
  LogLimitRecorder(const LogLimitRecorder&) = delete;
  LogLimitRecorder& operator=(const LogLimitRecorder&) = delete;

  // True when the statement at file:line must not write. With interval <= 0
  // the answer is false and nothing is looked up or written. Otherwise, on a
  // false answer *count receives the call's count for the tag: its position
  // in the window, or at the first call of a new window 1 + the calls the
  // previous window saw. `file` must be static text (it is kept as a key).
  bool ShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                   uint64_t* count);
  // The same at the given monotonic second.
  bool ShouldLimitAt(int64_t now_s, std::string_view file, int line, int64_t interval_s,
                     uint64_t max_count, uint64_t* count);

  // Whole seconds of the monotonic clock.
  static int64_t GetTimeS();

 private:
  std::map<std::string_view, std::unordered_map<int, LogLimitInfo>> sites_;
};

// ShouldLimit on the calling thread's own recorder (made on first use).
bool LogShouldLimit(std::string_view file, int line, int64_t interval_s, uint64_t max_count,
                    uint64_t* count);

// The tag of a limited statement: "[" max "/" interval ":" count "]", or ""
// when interval <= 0.
std::string MakeLimitStr(int64_t interval_s, uint64_t max_count, uint64_t count);

}  // namespace dovex::orvo::common
