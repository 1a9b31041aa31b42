// The resident memory of a process, as tests that bound a server's memory
// read it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace dovex::orvo::testing {

// Bytes of process `pid` resident in memory (VmRSS); 0 when it cannot be read.
inline int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return int64_t(kib) * 1024;
  }
  return 0;
}

}  // namespace dovex::orvo::testing
