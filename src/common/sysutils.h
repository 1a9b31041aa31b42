#pragma once

#include <cstdint>

namespace dovex::orvo::common::sysutils {

// The calling thread's kernel thread id (what "/proc/" shows and a signal can
// target). The kernel is asked once per thread; later calls read a cache.
int32_t GetTid();

}  // namespace dovex::orvo::common::sysutils
