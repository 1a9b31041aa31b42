// One storage node that keeps heartbeating its disks through the real RPC
// path, a batch every period, for the tests and benchmarks that need a
// cluster's disks to stay up while something else happens. Disks come and go
// (Add, Silence) while it runs. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dovex::orvo::testing {

class StorageNodeClient;

class HeartbeatLoop {
 public:
  // `sessions`: disk id -> its session. With `report_sizes`, each heartbeat
  // reports 100 GiB of which 1 GiB is used (the capacity the master weighs a
  // dead disk's rebuild against).
  HeartbeatLoop(const std::string& address, std::map<uint32_t, uint64_t> sessions,
                std::chrono::milliseconds period, bool report_sizes);
  ~HeartbeatLoop();

  void Add(uint32_t disk, uint64_t session);
  // The disk's heartbeats stop (its node lost it).
  void Silence(uint32_t disk);

 private:
  void Run();

  std::unique_ptr<StorageNodeClient> node_;
  const std::chrono::milliseconds period_;
  const bool report_sizes_;
  std::mutex mu_;
  std::map<uint32_t, uint64_t> sessions_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dovex::orvo::testing
