/*
 * Notices that an open log file has lost its last link, by keeping a descriptor of its own and
 * reading the link count at most once per interval. A renamed file still counts as present.
 */
#include "common/log_file_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dovex::orvo {

void LogFileWatch::Watch(const std::string& path) {
  Stop();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  next_look_ = std::chrono::steady_clock::now() + interval_;
}

void LogFileWatch::Stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  unconfirmed_lines_ = 0;
}

bool LogFileWatch::Removed() {
  if (fd_ < 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_look_) return false;
  next_look_ = now + interval_;
  struct stat status;
  if (::fstat(fd_, &status) != 0 || status.st_nlink > 0) {
    unconfirmed_lines_ = 0;
    return false;
  }
  ::close(fd_);
  // The unconfirmed line count is left standing for the caller to read.
  fd_ = -1;
  return true;
}

}  // namespace dovex::orvo
