#pragma once

#include <chrono>
#include <cstdint>

namespace dovex::orvo::common::sysutils {

// The calling thread's kernel thread id (what "/proc/" shows and a signal can
// target). The kernel is asked once per thread; later calls read a cache.
int32_t GetTid();

// The CPU time the calling thread has used so far: what it ran, whatever
// else the machine ran meanwhile.
std::chrono::nanoseconds ThreadCpuTime();

}  // namespace dovex::orvo::common::sysutils
