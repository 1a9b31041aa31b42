#include "store/master/quarnel/process/single_instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvo_log.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr size_t kRecordMax = 256;

std::string ExecutablePath() {
  char path[kRecordMax];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path));
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string ReadRecord(int fd) {
  char buf[kRecordMax];
  const ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool IsSingleServiceRunning(const std::string& lock_file) {
  const std::string exe = ExecutablePath();
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    QN_LOG(error) << "Open lock file failed:" << lock_file << ", quarnel exit.";
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string holder = ReadRecord(fd);
    // Its holder has the lock but has not written its record yet.
    if (holder.empty()) holder = "starting, pid not written yet";
    QN_LOG(error) << "Quarnel(" << holder << ") is exist.";
    ::close(fd);
    return false;
  }
  // A shorter record must not leave the tail of an older one behind.
  const std::string info = exe + ", pid: " + std::to_string(::getpid());
  const bool truncated = ::ftruncate(fd, 0) == 0;
  ORVO_ASSERT(truncated);
  ORVO_ASSERT(::pwrite(fd, info.c_str(), info.length(), 0) > 0);
  // The descriptor stays open: the lock lives as long as the process.
  return true;
}

}  // namespace dovex::orvo::store::qn
