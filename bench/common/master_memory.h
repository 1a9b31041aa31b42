// A master process's memory as the memory benchmarks read it: its resting
// size once it has given its free memory back, and its peak since a reset.
#pragma once

#include <sys/types.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "etcd_server.h"
#include "etcd_store_flags.h"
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

// The program `name`'s run: `run` beside a local etcd that takes requests of
// 256 MiB (the tree's record), with a temporary directory of its own; its
// status, or 1 when the process cannot start masters (they need root and
// unshare for a private /var/run) or etcd does not start.
inline int RunBesideEtcd(const char* name, const char* etcd_flags_file,
                         int (*run)(testing::EtcdServer& etcd, const std::string& dir)) {
  if (!testing::MasterProcess::NamespacesAvailable()) {
    std::fprintf(stderr, "%s: needs root and unshare\n", name);
    return 1;
  }
  testing::EtcdServer etcd;
  testing::EtcdServer::Options etcd_options;
  etcd_options.max_request_bytes = 256ll << 20;
  etcd_options.flags = ReadEtcdFlags(etcd_flags_file);
  if (!etcd.Start(etcd_options)) return 1;
  std::string dir_template = std::string("/tmp/") + name + "_XXXXXX";
  const std::string dir = ::mkdtemp(dir_template.data());
  const int status = run(etcd, dir);
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace dovex::orvo::bench
