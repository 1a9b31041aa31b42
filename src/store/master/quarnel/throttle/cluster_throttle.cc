/*
 * Keeps a running account of admitted recovery bandwidth, one total for the cluster and one per
 * host, and grants or refuses requests against the configured limits. ThrottleApply tests
 * everything before it charges anything. ThrottleReturn reverses a charge, so it has to be given
 * the same host lists and bandwidth that were admitted. ThrottleApply and Room fetch the host list
 * and the limits before taking the mutex that guards the totals.
 */
#include "store/master/quarnel/throttle/cluster_throttle.h"

#include <shared_mutex>

#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

// `used` - `bw`, or 0 when `bw` is greater.
uint64_t Reduced(uint64_t used, uint64_t bw) { return used > bw ? used - bw : 0; }

// The two limits as configured now.
struct Limits {
  uint64_t cluster;
  uint64_t host;
};
Limits CurrentLimits() {
  return {MasterConfig::GetInstance().Get(&common::Configs::cluster_recovery_throttle_bw),
          MasterConfig::GetInstance().Get(&common::Configs::host_recovery_throttle_bw)};
}

}  // namespace

ClusterThrottleState& ClusterThrottleState::GetInstance() {
  static ClusterThrottleState instance;
  return instance;
}

ClusterThrottleState::ClusterThrottleState(std::shared_ptr<Topology> topology)
    : topology_(std::move(topology)) {}

std::vector<uint32_t> ClusterThrottleState::CurrentHosts() {
  // The local pointer keeps the tree alive while it is read, and just the ids leave this method,
  // so no Bucket pointer is used after the read lock is released. Without a tree the list is
  // empty.
  std::shared_ptr<Topology> topo =
      topology_ != nullptr ? topology_ : TopologyWrapper::GetInstance().GetTopo();
  std::vector<uint32_t> ids;
  if (topo == nullptr) return ids;
  std::shared_lock<std::shared_mutex> lock(topo->rwlock());
  for (const Bucket* host : topo->GetAllBucketsOfType(kBucketHost)) ids.push_back(host->id);
  return ids;
}

bool ClusterThrottleState::ThrottleApply(const std::vector<uint32_t>& src_hosts,
                                         const std::vector<uint32_t>& dst_hosts, uint64_t bw) {
  const std::vector<uint32_t> hosts = CurrentHosts();
  const auto [cluster_limit, host_limit] = CurrentLimits();

  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry alone, so a host seen before keeps its charge. It runs before
  // the tests, so even a refused request makes new hosts known.
  for (uint32_t id : hosts) host_used_bw_.emplace(id, 0);

  if (cluster_used_bw_ + bw > cluster_limit) {
    QN_LOG(info) << "cluster current recovery bw(" << cluster_used_bw_ << "), want(" << bw
                 << "), cluster throttle(" << cluster_limit << ").";
    return false;
  }
  for (const auto* side : {&src_hosts, &dst_hosts}) {
    const char* which = side == &src_hosts ? "src" : "dst";
    for (uint32_t id : *side) {
      auto host = host_used_bw_.find(id);
      // With a limit of 100 and 70 charged, a request for 30 passes and one for 31 is refused.
      if (host == host_used_bw_.end() || host->second + bw <= host_limit) continue;
      QN_LOG(info) << which << " host current(" << host->second << "), want(" << bw
                   << "), total(" << host_limit << ").";
      return false;
    }
  }

  // The mutex has been held since the tests and nothing was charged before this point, so a
  // refusal above needs no rollback.
  cluster_used_bw_ += bw;
  for (const auto* side : {&src_hosts, &dst_hosts}) {
    for (uint32_t id : *side) {
      auto host = host_used_bw_.find(id);
      if (host != host_used_bw_.end()) host->second += bw;
    }
  }
  return true;
}

void ClusterThrottleState::ThrottleReturn(const std::vector<uint32_t>& src_hosts,
                                          const std::vector<uint32_t>& dst_hosts, uint64_t bw) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counters are unsigned, so the subtraction is clamped: with 50 charged, giving back 80
  // leaves 0 instead of wrapping to a huge value.
  cluster_used_bw_ = Reduced(cluster_used_bw_, bw);
  for (const auto* side : {&src_hosts, &dst_hosts}) {
    for (uint32_t id : *side) {
      auto host = host_used_bw_.find(id);
      if (host != host_used_bw_.end()) host->second = Reduced(host->second, bw);
    }
  }
}

bool ClusterThrottleState::Room(BandwidthRoom* room) {
  const std::vector<uint32_t> hosts = CurrentHosts();
  const auto [cluster_limit, host_limit] = CurrentLimits();

  std::lock_guard<std::mutex> lock(mutex_);
  room->cluster = BandwidthRoom::Left(cluster_limit, cluster_used_bw_);
  // Charged hosts are filled in first, so the emplace further down cannot replace their remaining
  // room with the full limit.
  room->hosts.clear();
  for (const auto& [id, used] : host_used_bw_) {
    room->hosts[id] = BandwidthRoom::Left(host_limit, used);
  }
  // The tree's hosts the next admission will know, at 0.
  for (uint32_t id : hosts) room->hosts.emplace(id, BandwidthRoom::Left(host_limit, 0));
  return true;
}

uint64_t ClusterThrottleState::ClusterUsed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cluster_used_bw_;
}

uint64_t ClusterThrottleState::HostUsed(uint32_t host_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto host = host_used_bw_.find(host_id);
  // Uses find because operator[] would insert the host, and KnowsHost would then report it.
  return host == host_used_bw_.end() ? 0 : host->second;
}

bool ClusterThrottleState::KnowsHost(uint32_t host_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_used_bw_.count(host_id) != 0;
}

}  // namespace dovex::orvo::store::qn
