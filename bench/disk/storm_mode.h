// disk_bench's storm mode: heartbeats of storage nodes that wait for each
// answer, while operators loop the largest console dump and while outside
// callers keep the master's bound of outside work full, and a host failure
// healed quietly and under the flood. See storm_mode.cc.
#pragma once

#include <string>

namespace dovex::orvo::testing {
class EtcdServer;
}  // namespace dovex::orvo::testing

namespace dovex::orvo::bench {

// Runs the storm mode against a master on `etcd`, with files under `dir`;
// the process's exit status (0 when every step ran, whatever the figures).
int RunStormMode(testing::EtcdServer& etcd, const std::string& dir);

}  // namespace dovex::orvo::bench
