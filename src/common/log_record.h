#pragma once

#include <cstdint>
#include <ostream>

#include "common/log_channel.h"
#include "common/log_severity.h"
#include "common/logger.h"

namespace dovex::orvo::logger {

// Where a log statement stands; all four are static text.
struct LogSite {
  const char* path;       // the compiler's file name, the rate limiter's key
  const char* base_name;  // the part of `path` after the last "/"
  int line;
  const char* function;  // the enclosing function's unqualified name
};

// One record of a log statement. The constructor tests the level inline (one
// read of the threshold and a comparison); past it, it runs the remaining
// checks (stopped flag, enabled core, rate limit), opens a record on the
// channel and writes the prefix
//   "[" tid "] [" file ":" line "] [" function "()] " [tag " "]
// The record is open (true) only when all of them passed and the core
// accepted it; then stream() takes the message and Push() hands the record to
// the core. A record that is never pushed is dropped.
class LogRecord {
 public:
  LogRecord(const LogChannel& channel, severity_level level, LogSite site,
            int64_t interval_s, uint64_t max_count) {
    if (Logger::core_severity_level.load(std::memory_order_relaxed) <= level) {
      Open(channel, level, site, interval_s, max_count);
    }
  }
  ~LogRecord() {
    if (impl_ != nullptr) Discard();
  }
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  explicit operator bool() const { return impl_ != nullptr; }
  // Only while open.
  std::ostream& stream();
  // Writes the record; afterwards it is closed.
  void Push();

 private:
  void Open(const LogChannel& channel, severity_level level, const LogSite& site,
            int64_t interval_s, uint64_t max_count);
  void Discard();

  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace dovex::orvo::logger
