/*
 * Builds an etcd of several members on loopback ports and steers its raft state for tests. Start
 * fixes the ports first, since each member is told the whole member list, then launches the
 * members and waits for them. With relays, a member's peers reach it through the relay of the same
 * index, so a cut tells relays whose traffic to drop. The leader queries ask the members through
 * etcdctl and rest on the three answers MemberLeader tells apart.
 */
#include "etcd_cluster.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "loopback_port.h"

namespace dovex::orvo::testing {

namespace {

constexpr auto kClusterStartTimeout = std::chrono::seconds(60);
// How long an election, or a member busy on a loaded machine, may keep the
// members from telling their leader.
constexpr auto kLeaderTimeout = std::chrono::seconds(30);

// The digits after the first `field` in `json`; "" when it is not there.
std::string JsonNumber(const std::string& json, const std::string& field) {
  // Finds the first match only and reads plain digits: for the field "leader": the text
  // "leader":42, gives 42, and a value that does not start with a digit gives "".
  const size_t at = json.find(field);
  if (at == std::string::npos) return "";
  const size_t begin = at + field.size();
  size_t end = begin;
  while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
  return json.substr(begin, end - begin);
}

}  // namespace

EtcdCluster::EtcdCluster(size_t members, const Options& options) : options_(options) {
  for (size_t i = 0; i < members; ++i) members_.push_back(std::make_unique<EtcdServer>());
}

bool EtcdCluster::Start() {
  std::vector<EtcdServer::Member> members(members_.size());
  std::string initial_cluster;
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].name = "m" + std::to_string(i);
    members[i].client_port = FreeLoopbackPort();
    members[i].peer_port = FreeLoopbackPort();
    if (members[i].client_port == 0 || members[i].peer_port == 0) {
      std::cerr << "etcd cluster: no free loopback port" << std::endl;
      return false;
    }
    if (options_.relay_peers) {
      peer_relays_.push_back(std::make_unique<TcpRelay>(members[i].peer_port));
      if (!peer_relays_.back()->ok()) {
        std::cerr << "etcd cluster: no relay for member " << i << std::endl;
        return false;
      }
      members[i].advertised_peer_port = peer_relays_.back()->port();
    }
    // The list must name the port the peers dial, the relay's if there is one, and it must agree
    // with the peer URL the member advertises, or etcd refuses to start.
    const int reached_on = options_.relay_peers ? members[i].advertised_peer_port : members[i].peer_port;
    if (i > 0) initial_cluster += ",";
    initial_cluster += members[i].name + "=http://127.0.0.1:" + std::to_string(reached_on);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].initial_cluster = initial_cluster;
    // All are launched before any is waited for: a member needs a majority of the members running
    // before it can serve the read that WaitUntilServing sends.
    if (!members_[i]->Launch(options_.member, members[i])) {
      std::cerr << "etcd cluster: member " << i << " was not spawned" << std::endl;
      return false;
    }
  }
  for (auto& member : members_) {
    if (!member->WaitUntilServing(kClusterStartTimeout)) {
      std::cerr << "etcd cluster did not come up: " << Report() << std::endl;
      return false;
    }
  }
  return true;
}

std::string EtcdCluster::endpoints() const {
  std::string list;
  for (const auto& member : members_) list += (list.empty() ? "" : ",") + member->endpoint();
  return list;
}

void EtcdCluster::CutOff(size_t index) {
  for (size_t i = 0; i < peer_relays_.size(); ++i) {
    // Everything its peers send it, and everything it sends them.
    peer_relays_[i]->BlackHole(i == index ? 0 : members_[index]->pid());
  }
}

void EtcdCluster::CutLink(size_t a, size_t b) {
  // Each relay carries what is sent to its own member, so both directions need a cut. The relays
  // are indexed directly, which needs relay_peers.
  peer_relays_[a]->BlackHole(members_[b]->pid());
  peer_relays_[b]->BlackHole(members_[a]->pid());
}

void EtcdCluster::Reconnect() {
  for (auto& relay : peer_relays_) relay->EndBlackHole();
}

std::string EtcdCluster::Etcdctl(size_t index, const std::string& words) {
  // The words pass through a shell, which splits them. Error output is dropped, and a command that
  // succeeds but prints nothing looks the same as one that failed.
  const std::string command = "/usr/bin/etcdctl --command-timeout=5s --endpoints=" + members_[index]->endpoint() +
                              " " + words + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char chunk[4096];
  while (const size_t got = fread(chunk, 1, sizeof(chunk), pipe)) out.append(chunk, got);
  return pclose(pipe) == 0 ? out : "";
}

std::string EtcdCluster::MemberLeader(size_t index, std::string* member_id) {
  const std::string status = Etcdctl(index, "endpoint status -w json");
  const std::string id = JsonNumber(status, "\"member_id\":");
  if (member_id != nullptr) *member_id = id;
  if (id.empty()) return "";
  // etcdctl leaves a zero out of its JSON: an answer without a leader.
  const std::string leader = JsonNumber(status, "\"leader\":");
  return leader.empty() ? "0" : leader;
}

int EtcdCluster::RaftLeader() {
  const auto end = std::chrono::steady_clock::now() + kLeaderTimeout;
  do {
    for (size_t i = 0; i < members_.size(); ++i) {
      // An ended member is skipped, which saves a command bound to fail; a stalled one is still
      // asked and can hold the round up for the 5 s command time-out.
      if (!members_[i]->running()) continue;
      std::string id;
      const std::string leader = MemberLeader(i, &id);
      // Only a member that names itself counts, so the index comes from the leader's own answer
      // and no table of ids is needed.
      if (!id.empty() && leader == id) return static_cast<int>(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

bool EtcdCluster::HasLeader(size_t index) {
  const std::string leader = MemberLeader(index, nullptr);
  return !leader.empty() && leader != "0";
}

// Not the negation of HasLeader: for a member that gives no answer ("") both are false.
bool EtcdCluster::SaysNoLeader(size_t index) { return MemberLeader(index, nullptr) == "0"; }

bool EtcdCluster::MoveLeader(size_t to) {
  const int from = RaftLeader();
  std::string id;
  MemberLeader(to, &id);
  if (from < 0 || id.empty()) return false;
  if (static_cast<size_t>(from) == to) return true;
  // etcdctl takes the member id in hex.
  char hex[32];
  // The JSON gives the id in decimal: 255 there becomes ff here. The id is known to be non-empty
  // digits by now, so stoull has a number to read.
  std::snprintf(hex, sizeof(hex), "%llx", std::stoull(id));
  return !Etcdctl(static_cast<size_t>(from), std::string("move-leader ") + hex).empty();
}

std::string EtcdCluster::Report() {
  std::string report;
  for (auto& member : members_) report += member->Report() + "\n";
  return report;
}

}  // namespace dovex::orvo::testing
