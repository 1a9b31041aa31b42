/*
 * Holds one policy object and runs placement calls through it. Init picks the policy class by
 * type, builds it over the strategy levels and the environment, and derives the PG counts from the
 * root's vdisks and the policy's shard count. Later calls go to that policy with the root id kept
 * from Init, so Init has to succeed first. The two placement checks take the topology's shared
 * lock here, because the policy functions behind them take none. PlacementBatch opens a batch on
 * the policy when built and closes it when destroyed.
 */
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/placement/choice_workspace_cache.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

PGDistPolicyEngine::PGDistPolicyEngine() : PGDistPolicyEngine(PlacementEnv::Process()) {}

PGDistPolicyEngine::PGDistPolicyEngine(PlacementEnv env) : env_(std::move(env)) {}

// Defined here and not in the header, where PGDistPolicy is only declared: the unique_ptr needs
// the complete type to delete it.
PGDistPolicyEngine::~PGDistPolicyEngine() = default;

bool PGDistPolicyEngine::Init(uint32_t topo_id, PGDistPolicyType type,
                              const StrategyLevels& policy_info) {
  ORVO_ASSERT(policy_info.size() > 0);
  ORVO_ASSERT(env_.topology != nullptr);
  // Must be set before CalculatePgCnt, which reads the root id through MaxPgCnt and VdiskCnt.
  topo_id_ = topo_id;
  type_ = type;
  QN_LOG(info) << "topo_id:" << topo_id << ".";
  for (const auto& [level, info] : policy_info) QN_LOG(info) << info << ".";
  switch (type) {
    case kPGDistRandom:
      policy_ = std::make_unique<PGDistPolicy>(type, policy_info, env_);
      break;
    case kPGDistCopySet:
      policy_ = std::make_unique<PGDistCopytSet>(type, policy_info, env_);
      break;
    default:
      QN_LOG(error) << "Invalid pg distribution type: " << type << ".";
      // Drops the policy of an earlier Init too, so that later calls fail the check in Policy()
      // and do not pair the old policy with the new topo_id_.
      policy_.reset();
      return false;
  }
  // Comes after the policy is created, because the shard count it divides by is the policy's.
  CalculatePgCnt();
  return true;
}

uint32_t PGDistPolicyEngine::MaxPgCnt() const {
  const int sla = env_.topology->GetTopologySLAByTopoId(topo_id_);
  ORVO_ASSERT((sla >= ::store::PoolSLAType::TYPE_CAPACITY) &&
              (sla <= ::store::PoolSLAType::TYPE_EXTREME_HIGHPERFORM));
  // Relies on the numeric order of the service levels: a new level gets its maximum from where its
  // number falls.
  return sla <= ::store::PoolSLAType::TYPE_EFFICIENCY ? 65536 : 16384;
}

uint32_t PGDistPolicyEngine::VdiskCnt() const {
  // With a workspace cache in the environment the count comes from there, otherwise straight from
  // the topology.
  return env_.workspaces != nullptr ? env_.workspaces->VdiskCount(env_.topology, topo_id_)
                                    : env_.topology->GetVdiskCntByTopoId(topo_id_);
}

// Both PG count calculations divide by this value, so a zero is caught here before the division.
uint32_t PGDistPolicyEngine::NonZeroShardCnt() {
  const uint32_t shard_cnt = GetShardCnt();
  if (shard_cnt == 0) {
    common::assertion::Fail("GetShardCnt() != 0", ORVO_LOG_SITE, __PRETTY_FUNCTION__);
  }
  return shard_cnt;
}

void PGDistPolicyEngine::CalculatePgCnt() {
  QN_LOG(debug) << "Start.";
  total_pg_cnt_ = MaxPgCnt();
  const uint32_t vdisk_cnt = VdiskCnt();
  const auto per_vdisk = static_cast<uint32_t>(
      MasterConfig::GetInstance().Get(&common::Configs::qn_pool_default_pg_cnt_per_vdisk));
  const uint32_t shard_cnt = NonZeroShardCnt();
  // Whole PGs per vdisk: at least one shard of each.
  const uint32_t pg_cnt_per_vdisk =
      per_vdisk < shard_cnt ? shard_cnt : (per_vdisk + shard_cnt - 1) / shard_cnt * shard_cnt;
  // The per-vdisk figure is a multiple of the shard count. With 6 shards per PG and 100 configured
  // per vdisk, it rounds up to 102, and 10 vdisks give 10 * 102 / 6 = 170 PGs. With 4 configured
  // it becomes 6, giving 10 PGs.
  avail_pg_cnt_ = std::min(vdisk_cnt * pg_cnt_per_vdisk / shard_cnt, total_pg_cnt_);
  QN_LOG(info) << "End: total_pg_cnt_: " << total_pg_cnt_ << ", pg_cnt_per_vdisk_"
               << pg_cnt_per_vdisk << ", avail_pg_cnt_: " << avail_pg_cnt_ << ".";
}

uint32_t PGDistPolicyEngine::CalculateMinPgCnt() {
  const uint32_t max_pg_cnt = MaxPgCnt();
  const uint32_t vdisk_cnt = VdiskCnt();
  const auto min_per_vdisk = static_cast<uint32_t>(
      MasterConfig::GetInstance().Get(&common::Configs::qn_pool_min_pg_cnt_per_vdisk));
  const uint32_t shard_cnt = NonZeroShardCnt();
  // Unlike in CalculatePgCnt, the per-vdisk figure is not rounded up first, so the division
  // truncates: 10 vdisks with a minimum of 5 and 6 shards give 50 / 6 = 8.
  const uint32_t min_pg_cnt = std::min(vdisk_cnt * min_per_vdisk / shard_cnt, max_pg_cnt);
  QN_LOG(info) << "pg_min_cnt_vdisk_=" << min_per_vdisk << ", min_pg_cnt=" << min_pg_cnt;
  return min_pg_cnt;
}

// The forwarding calls below go through here, so a call without a policy stops at the check before
// the pointer is dereferenced.
PGDistPolicy& PGDistPolicyEngine::Policy() const {
  ORVO_ASSERT(policy_ != nullptr);
  return *policy_;
}

uint32_t PGDistPolicyEngine::GetPGDiskSet(uint32_t pg_id, const std::vector<uint32_t>& cur,
                                          uint32_t vdisk_cnt_wanted, std::vector<uint32_t>* out) {
  return Policy().GetPGDiskSet(topo_id_, pg_id, cur, vdisk_cnt_wanted, out);
}

uint32_t PGDistPolicyEngine::GetExcludePGDiskSet(uint32_t pg_id, const std::vector<uint32_t>& cur,
                                                 const std::vector<uint32_t>& excluded,
                                                 uint32_t vdisk_cnt_wanted,
                                                 std::vector<uint32_t>* out) {
  return Policy().GetExcludePGDiskSet(topo_id_, pg_id, cur, excluded, vdisk_cnt_wanted, out);
}

bool PGDistPolicyEngine::CheckDestinations(const std::vector<uint32_t>& staying,
                                           const std::vector<uint32_t>& destinations,
                                           std::string* why) {
  // Held until the check returns, so the disks and buckets it looks up stay in place meanwhile.
  // std::shared_mutex is not recursive, which is why the caller must not hold it already.
  std::shared_lock<std::shared_mutex> lock(env_.topology->rwlock());
  return Policy().CheckDestinationsNotSafe(topo_id_, staying, destinations, why);
}

std::optional<CrowdedFaultDomain> PGDistPolicyEngine::FindCrowdedFaultDomain(
    const std::vector<uint32_t>& staying, const std::vector<uint32_t>& destinations) {
  std::shared_lock<std::shared_mutex> lock(env_.topology->rwlock());
  return Policy().FindCrowdedFaultDomainNotSafe(topo_id_, staying, destinations);
}

void PGDistPolicyEngine::SetScatterWidth(uint32_t width) { Policy().SetScatterWidth(width); }
uint32_t PGDistPolicyEngine::GetShardCnt() { return Policy().GetShardCnt(); }
uint32_t PGDistPolicyEngine::GetDataShardCnt() { return Policy().GetDataShardCnt(); }
uint32_t PGDistPolicyEngine::GetCrcShardCnt() { return Policy().GetCrcShardCnt(); }

// Keeps the policy's pointer, not the engine's: a second Init on the engine would destroy that
// policy, so none may run while the batch lives.
PlacementBatch::PlacementBatch(PGDistPolicyEngine& engine) : policy_(engine.policy()) {
  ORVO_ASSERT(policy_ != nullptr);
  policy_->BeginBatch();
}

// Ending the batch in the destructor closes it on early returns and exceptions as well.
PlacementBatch::~PlacementBatch() { policy_->EndBatch(); }

void PlacementBatch::ForgetLastChoice() { policy_->ForgetLastChoice(); }

}  // namespace dovex::orvo::store::qn
