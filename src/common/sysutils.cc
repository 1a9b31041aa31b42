/*
 * Asks the kernel for the calling thread's id and CPU time.
 */
#include "common/sysutils.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace dovex::orvo::common::sysutils {

int32_t GetTid() {
  thread_local int32_t cached = 0;
  // Kernel thread ids are positive, so 0 marks a thread that has not asked yet.
  if (cached <= 0) {
    cached = static_cast<int32_t>(::syscall(SYS_gettid));
  }
  return cached;
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace dovex::orvo::common::sysutils
