// The admission of recovery bandwidth: before a recovery, back-fill or
// migration copies data, its PG machine asks for the copy's bandwidth (MB/s)
// on the hosts it reads (sources) and writes (destinations). Two limits hold,
// read from the configuration at every admission: the sum admitted in the
// whole cluster (cluster_recovery_throttle_bw) and the sum admitted on any
// one host (host_recovery_throttle_bw). An admitted bandwidth stays charged
// until the command's completion gives the same back.
//
// Hosts are Host bucket ids of the topology; the account knows a host once
// an admission has seen it in the tree and keeps it (with its charge) when it
// leaves. Ids it does not know are neither tested nor charged nor given back.
// A host listed twice is tested and charged twice. Nothing is persisted: a
// new leader starts with every host at 0.
//
// Admission runs on the update thread, the return on the PG command thread:
// one mutex of the account covers each call's work on the counters, so the
// two never interleave. The topology's read lock is taken (to list the hosts)
// before that mutex, never inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "store/master/quarnel/pg_management/recovery_throttle.h"

namespace dovex::orvo::store::qn {

class Topology;

class ClusterThrottleState : public RecoveryThrottle {
 public:
  // The process's account over the topology wrapper's tree.
  static ClusterThrottleState& GetInstance();

  // `topology` (null: TopologyWrapper::GetInstance().GetTopo(), read at
  // each admission) lists the hosts.
  explicit ClusterThrottleState(std::shared_ptr<Topology> topology = nullptr);
  ClusterThrottleState(const ClusterThrottleState&) = delete;
  ClusterThrottleState& operator=(const ClusterThrottleState&) = delete;

  // Start-up (leader initialisation); the account needs nothing more.
  void Init() {}

  // Adds the tree's hosts it does not know yet (at 0), then tests the cluster
  // limit, each source host, each destination host, in that order: the first
  // sum above its limit refuses (one info line naming it, nothing charged).
  // A sum equal to a limit is admitted. Otherwise charges `bw` to the cluster
  // and to every known listed host, and returns true.
  bool ThrottleApply(const std::vector<uint32_t>& src_hosts,
                     const std::vector<uint32_t>& dst_hosts, uint64_t bw) override;
  // Takes `bw` off the cluster and off every known listed host, each counter
  // stopping at 0.
  void ThrottleReturn(const std::vector<uint32_t>& src_hosts,
                      const std::vector<uint32_t>& dst_hosts, uint64_t bw) override;
  // The room under both limits now: the cluster's, every known host's and
  // every host of the tree's (0 charged for one not known yet); always true.
  bool Room(BandwidthRoom* room) override;

  // What is charged now (for dumps and tests).
  uint64_t ClusterUsed();
  // The host's charge; 0 for a host the account does not know.
  uint64_t HostUsed(uint32_t host_id);
  bool KnowsHost(uint32_t host_id);

 private:
  // The Host bucket ids of the tree, under its read lock.
  std::vector<uint32_t> CurrentHosts();

  std::shared_ptr<Topology> topology_;  // null: the process's

  std::mutex mutex_;  // guards both counters for the whole of every call
  uint64_t cluster_used_bw_ = 0;
  std::unordered_map<uint32_t, uint64_t> host_used_bw_;
};

}  // namespace dovex::orvo::store::qn
