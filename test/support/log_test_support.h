#pragma once

// Test helpers for logging: a sink that keeps the records of the logging core
// in memory, and the text of a log file. Temporary directories for log files
// come from temp_path.h, included here for the tests that take them from this
// header. Boost.Log stays inside log_test_support.cc, so tests that include
// this header do not compile it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "temp_path.h"

namespace dovex::orvo::testing {

struct CapturedRecord {
  int severity = -1;  // logger::severity_level, -1 when the record has none
  std::string channel;
  std::string message;
};

// Adds a sink to the logging core for its lifetime that keeps every record.
// On a core flush it writes them to `flush_path` (when not empty), one
// "severity channel: message" block per record.
class LogCapture {
 public:
  explicit LogCapture(std::string flush_path = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, in the order they were written.
  std::vector<CapturedRecord> Records();
  // The message of the last record so far that holds `text`, from `text` to
  // its end (past the site that a message begins with); "" when none does.
  std::string LastFrom(const std::string& text);
  // Waits until `count` records or more hold `text`, or until `deadline` has
  // passed; returns the number last seen. A line about an effect that another
  // thread caused may be written just after the test sees the effect.
  size_t AwaitCount(const std::string& text, size_t count, std::chrono::milliseconds deadline);
  // Waits until a record holds `text`; false when `deadline` passed first.
  bool WaitFor(const std::string& text, std::chrono::milliseconds deadline) {
    return AwaitCount(text, 1, deadline) >= 1;
  }

 private:
  struct Sink;
  std::unique_ptr<Sink> sink_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace dovex::orvo::testing
