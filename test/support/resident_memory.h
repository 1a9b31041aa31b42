// The resident memory of a process, as tests that bound a server's memory
// read it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace dovex::orvo::testing {

// The size in bytes that line `field` (e.g. "VmRSS") of process `pid`'s
// status gives; 0 when it cannot be read.
inline int64_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string format = field + ": %ld kB";
  std::string line;
  while (std::getline(status, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), format.c_str(), &kib) == 1) return int64_t(kib) * 1024;
  }
  return 0;
}

// Bytes of process `pid` resident in memory (VmRSS); 0 when it cannot be read.
inline int64_t ResidentBytes(pid_t pid) { return StatusBytes(pid, "VmRSS"); }

// Bytes of process `pid` at its peak resident size since the last reset
// (VmHWM); 0 when it cannot be read.
inline int64_t PeakResidentBytes(pid_t pid) { return StatusBytes(pid, "VmHWM"); }

}  // namespace dovex::orvo::testing
