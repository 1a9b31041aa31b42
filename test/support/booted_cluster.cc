/*
 * Sets up a small cluster through a running master: one root, then each host followed by its
 * disks, every disk being added, taken in, given its capacity figures and booted before the next.
 * Console commands and bootstrap calls go to the same leader. The first step that fails ends the
 * build with its text in *failure, and what was added until then stays.
 */
#include "booted_cluster.h"

#include <vector>

#include "master_process.h"
#include "storage_node_client.h"

namespace dovex::orvo::testing {
namespace {

bool Console(MasterProcess& leader, const std::vector<std::string>& words,
             const std::string& expected, std::string* failure) {
  const std::string answer = leader.Console(words);
  // The answer must match exactly; any other text, even a longer one that starts the same, counts
  // as a failure.
  if (answer == expected) return true;
  std::string command;
  for (const auto& word : words) command += word + " ";
  *failure = command + "answered " + answer;
  return false;
}

}  // namespace

bool BuildBootedCluster(MasterProcess& leader, int hosts, int disks, std::string* failure) {
  if (!Console(leader, {"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"},
               "Success", failure)) {
    return false;
  }
  StorageNodeClient node(leader.address());
  uint32_t disk_id = 0;
  for (int h = 0; h < hosts; ++h) {
    // Relies on node ids being handed out in the order of adding: the root has 1, and each host is
    // followed by its disks. With 3 disks per host the hosts are 2, 6 and 10.
    const std::string host_id = std::to_string(2 + h * (disks + 1));
    const std::string agent = "127.0.0.1:" + std::to_string(9001 + h);
    if (!Console(leader, {"host", "add", "--name=h" + std::to_string(h), "--ctype=Disk",
                          "--ptype=Root", "--pid=1", "--addr=" + agent},
                 "Success", failure)) {
      return false;
    }
    for (int d = 0; d < disks; ++d) {
      // Disk ids are a count of their own, running from 1 across all hosts, and also set the
      // disk's port: disk 1 is at 7001.
      const std::string id = std::to_string(++disk_id);
      if (!Console(leader, {"disk", "add", "--name=d" + id,
                            "--addr=127.0.0.1:" + std::to_string(7000 + disk_id),
                            "--qna_addr=" + agent, "--only_regist=false", "--ptype=Host",
                            "--pid=" + host_id},
                   "Success", failure) ||
          !Console(leader, {"disk", "in", "--id=" + id}, "Success", failure) ||
          !Console(leader, {"debug", "disk", "update", "--disk_id=" + id, "--cap=1000",
                            "--avail_size=800", "--util=20"},
                   "Success", failure)) {
        return false;
      }
      ::store::BatchBootstrapRequest boot;
      *boot.add_req() = StorageNodeClient::Boot(disk_id, 1);
      ::store::BatchBootstrapAck ack;
      if (!node.Bootstrap(boot, &ack, failure)) return false;
      // One disk was sent, so exactly one answer is expected; its reason is read only when it is
      // there.
      if (ack.ack_size() != 1 || !ack.ack(0).success()) {
        *failure = "disk " + id + " did not boot: " +
                   (ack.ack_size() == 1 ? ack.ack(0).reason() : std::string("no answer"));
        return false;
      }
    }
  }
  return true;
}

}  // namespace dovex::orvo::testing
