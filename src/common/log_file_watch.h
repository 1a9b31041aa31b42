#pragma once

// Tells when the live log file has been removed (its last link gone, as when
// its folder is removed) while the process still writes into it: such lines
// reach no one, and the log must go on in a new file.

#include <chrono>
#include <cstdint>
#include <string>

namespace dovex::orvo {

class LogFileWatch {
 public:
  // The file is looked at once per `interval` at most: the log's writer asks
  // before every line, and the look is a system call.
  explicit LogFileWatch(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  ~LogFileWatch() { Stop(); }
  LogFileWatch(const LogFileWatch&) = delete;
  LogFileWatch& operator=(const LogFileWatch&) = delete;

  // Watches the file at `path`, just opened; a file that cannot be opened to
  // be watched is not watched.
  void Watch(const std::string& path);
  // Watches nothing, as when the file is closed.
  void Stop();

  // True when the watched file has no link left, looked at once per interval
  // at most; the file is then no longer watched.
  bool Removed();
  // Lines written since the file was last found in place: those the removal
  // may have lost.
  uint64_t unconfirmed_lines() const { return unconfirmed_lines_; }
  void LineWritten() { ++unconfirmed_lines_; }

 private:
  const std::chrono::steady_clock::duration interval_;
  int fd_ = -1;  // the watched file, read-only, for its link count
  std::chrono::steady_clock::time_point next_look_;
  uint64_t unconfirmed_lines_ = 0;
};

}  // namespace dovex::orvo
