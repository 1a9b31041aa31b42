#include "common/sysutils.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace dovex::orvo::common::sysutils {

int32_t GetTid() {
  thread_local int32_t cached = 0;
  if (cached <= 0) {
    cached = static_cast<int32_t>(::syscall(SYS_gettid));
  }
  return cached;
}

}  // namespace dovex::orvo::common::sysutils
