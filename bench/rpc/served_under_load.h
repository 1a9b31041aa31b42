// A server watched by a benchmark that loads it: the latencies a healthy
// peer of it sees and the CPU the server spends.
#pragma once

#include <memory>
#include <string>
#include <vector>

class ServedUnderLoad {
 public:
  virtual ~ServedUnderLoad() = default;
  // Latencies (ms) of the healthy peer's calls answered since the last take,
  // sorted.
  virtual std::vector<double> TakeLatencies() = 0;
  // The healthy peer's calls that failed, since the start.
  virtual int failed() = 0;
  // CPU seconds (user and system) the server has spent.
  virtual double CpuSeconds() = 0;
};

// A quarnel master serving on 127.0.0.1:`port`, on a local etcd, with
// `nodes` storage nodes of 3 disks heartbeating it every `beat_ms`; null
// (with the reason on standard error) when it did not come up.
std::unique_ptr<ServedUnderLoad> StartBeatenMaster(const std::string& binary, int port, int nodes,
                                                   int beat_ms);
