/*
 * Makes the data a bench feeds to a master: a topology document of one root, its hosts and their
 * disks, and one heartbeat batch per host for those same disks. Names, ids and addresses are
 * computed from zero-based host and disk indexes, so the batches match the imported tree only if
 * both are built with the same disk count, disks per node and agent function. The wwn obtained
 * while waiting for the master goes into the registrations.
 */
#include "bench_cluster.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "master_process.h"
#include "storage_node_client.h"

namespace dovex::orvo::bench {

using testing::StorageNodeClient;

namespace {

// The I/O address of disk `d` (0-based) in the tree.
std::string DiskAddress(int d, int per_node) {
  return "127.0.1." + std::to_string(d / per_node % 250 + 1) + ":" +
         std::to_string(10000 + d % per_node);
}

}  // namespace

std::string SilentAgent(int host) {
  return "127.0.1." + std::to_string(host % 250 + 1) + ":" + std::to_string(9000 + host / 250);
}

std::string TopologyJson(int disks, int per_node, const AgentOfHost& agent_of_host) {
  const int hosts = HostCount(disks, per_node);
  std::ostringstream os;
  // Bucket ids run root 1, hosts from 2, then disks: 2 hosts and 24 disks end at 27.
  os << R"({"MaxBucketId": ")" << 1 + hosts + disks << R"(", "MaxDiskId": ")" << disks << R"(",)"
     << R"( "BucketTypes": [{"type_name": "Root"}, {"type_name": "Host"}, {"type_name": "Disk"}],)"
     << R"( "Root": [{"name": "r1", "bucket_id": "1", "performance_level": "LevelCapacity",)"
     << R"( "fault_level": "Host", "child_type": "Host"}], "Host": [)";
  for (int h = 0; h < hosts; ++h) {
    os << (h == 0 ? "" : ", ") << R"({"name": "h)" << h << R"(", "bucket_id": ")" << 2 + h
       << R"(", "child_type": "Disk", "parent_type": "Root", "parent_id": "1", "host_addr": ")"
       << agent_of_host(h) << R"("})";
  }
  os << R"(], "Disk": [)";
  for (int d = 0; d < disks; ++d) {
    const int host = d / per_node;
    os << (d == 0 ? "" : ", ") << R"({"name": "d)" << d + 1 << R"(", "bucket_id": ")"
       << 2 + hosts + d << R"(", "parent_type": "Host", "parent_id": ")" << 2 + host
       << R"(", "disk_addr": ")" << DiskAddress(d, per_node) << R"(", "qna_addr": ")"
       << agent_of_host(host) << R"(", "disk_id": ")" << d + 1
       << R"(", "capacity": "0", "avail_size": "0", "disk_status": "0"})";
  }
  os << "]}";
  return os.str();
}

::store::BatchHeartbeatRequest NodeBatch(int node, int per_node, int disks,
                                         const std::vector<uint64_t>& sessions,
                                         const std::string& wwn,
                                         const AgentOfHost& agent_of_host) {
  ::store::BatchHeartbeatRequest batch;
  // The last node may be partly filled: of 30 disks at 12 per node, node 2 sends only 24 to 29.
  for (int d = node * per_node; d < std::min(disks, (node + 1) * per_node); ++d) {
    // Disk ids start at 1 but sessions are indexed from 0; a non-empty list must reach this node's
    // last disk.
    const uint32_t disk_id = static_cast<uint32_t>(d + 1);
    ::store::HeartbeatRequest* req = batch.add_req();
    *req = StorageNodeClient::Beat(disk_id, sessions.empty() ? 0 : sessions[d], 0);
    auto* info = req->mutable_disk_info();
    info->set_total_size(4ull << 40);
    info->set_used_size(1ull << 40);
    info->set_total_meta_size(64ull << 30);
    info->set_used_meta_size(8ull << 30);
    ::store::RegisterDiskRequest* record = req->mutable_register_info();
    *record = StorageNodeClient::Registration("d" + std::to_string(disk_id), disk_id, wwn,
                                              "h" + std::to_string(node));
    record->set_disk_addr(DiskAddress(d, per_node));
    record->set_qna_addr(agent_of_host(node));
  }
  return batch;
}

bool AwaitServing(const testing::MasterProcess& master, std::string* wwn) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end;) {
    if (master.ClusterInfo(wwn, 500)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool ImportTree(const testing::MasterProcess& master, const std::string& json,
                const std::string& path, std::string* failure) {
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the master is told to read it.
  std::ofstream(path) << json;
  const std::string imported =
      master.Console({"topo", "add", "from", "json", "--json_path=" + path}, 600000);
  if (imported == "Success\n") return true;
  *failure = "topology import: " + imported;
  return false;
}

}  // namespace dovex::orvo::bench
