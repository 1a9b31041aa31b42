// The cluster of the heartbeat benchmark as a leader meets it: one root of
// hosts of `per_node` disks each (a host is one storage node), every disk IN,
// imported in one file; and the heartbeat batch each node sends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quarnel.pb.h"

namespace dovex::orvo::testing {
class MasterProcess;
}  // namespace dovex::orvo::testing

namespace dovex::orvo::bench {

// The agent beside host `host` (0-based), "ip:port"; the hosts' and disks'
// agent addresses in the tree.
using AgentOfHost = std::function<std::string(int host)>;

// Hosts of the tree: one per `per_node` disks.
inline int HostCount(int disks, int per_node) { return (disks + per_node - 1) / per_node; }

// The tree as "topo add from json" reads it: bucket ids 1 (root r1, fault
// level Host), 2.. (hosts h0, h1, ...), then the disks d1.. (disk ids 1..n),
// every address on loopback.
std::string TopologyJson(int disks, int per_node, const AgentOfHost& agent_of_host);

// Host `h`'s agent address when no agent answers: 127.0.1.x:9000+.
std::string SilentAgent(int host);

// The heartbeat batch of node `node`: its disks with `sessions` (by disk id
// - 1; empty: none yet), as a storage node sends it, with its capacity report
// (4 TiB, 1 TiB used) and registration record, which names the addresses the
// tree gives the disk (its agent: `agent_of_host`, as in TopologyJson).
::store::BatchHeartbeatRequest NodeBatch(int node, int per_node, int disks,
                                         const std::vector<uint64_t>& sessions,
                                         const std::string& wwn,
                                         const AgentOfHost& agent_of_host);

// Waits (up to 60 s) until `master` answers a cluster-info call: true with
// its WWN in *wwn.
bool AwaitServing(const testing::MasterProcess& master, std::string* wwn);

// Writes `json` to `path` and imports it through the console; false with the
// answer in *failure.
bool ImportTree(const testing::MasterProcess& master, const std::string& json,
                const std::string& path, std::string* failure);

}  // namespace dovex::orvo::bench
