// A master process's memory as the memory benchmarks read it: its resting
// size once it has given its free memory back, and its peak since a reset.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "master_process.h"
#include "resident_memory.h"

namespace dovex::orvo::bench {

// Starts the peak resident size (VmHWM) of process `pid` again from now.
inline void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Waits until the master's resident size has settled (moved by less than
// 1 MiB in a second, 30 s at most); that size.
inline int64_t Settled(const testing::MasterProcess& master) {
  int64_t last = testing::ResidentBytes(master.pid());
  for (int second = 0; second < 30; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t now = testing::ResidentBytes(master.pid());
    if (std::abs(now - last) < (1 << 20)) return now;
    last = now;
  }
  return last;
}

// Gives the master's free memory back; its settled resident size then.
inline int64_t Resting(const testing::MasterProcess& master) {
  master.Console({"heap", "release"}, 60000);
  return Settled(master);
}

}  // namespace dovex::orvo::bench
