// The placement engine of one topology root and one protection strategy: how
// many PGs a pool on the root gets, and which disks the shards of a PG go to.
// A caller creates an engine for one operation, Inits it with the root, the
// policy type (0, random, is what every caller uses) and the pool's strategy
// levels, uses it and destroys it with its policy. Engines run on the update
// thread and have no lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/master/quarnel/placement/crowded_fault_domain.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/topology/strategy_info.h"

namespace dovex::orvo::store::qn {

class PGDistPolicy;

enum PGDistPolicyType : uint32_t {
  kPGDistRandom = 0,   // PGDistPolicy
  kPGDistCopySet = 1,  // PGDistCopytSet
  kPGDistNone = 2,     // a new engine's: no policy
};

class PGDistPolicyEngine {
 public:
  // On the process's topology and PG index, with clock-seeded draws.
  PGDistPolicyEngine();
  explicit PGDistPolicyEngine(PlacementEnv env);
  ~PGDistPolicyEngine();
  PGDistPolicyEngine(const PGDistPolicyEngine&) = delete;
  PGDistPolicyEngine& operator=(const PGDistPolicyEngine&) = delete;

  // Creates the policy of `type` over `policy_info` (empty: failed check) for
  // root `topo_id` and computes the PG counts. An unknown type logs an error
  // and returns false, leaving no policy and the counts as they were. Takes
  // the topology's and the configuration's locks: the caller holds neither.
  bool Init(uint32_t topo_id, PGDistPolicyType type, const StrategyLevels& policy_info);
  // total_pg_cnt_: the maximum of the root's service level (65536 for levels
  // 1 and 2, 16384 for 3 to 5; another level is a failed check; a missing
  // root counts as level 1). avail_pg_cnt_: the root's vdisks times
  // qn_pool_default_pg_cnt_per_vdisk rounded up to a multiple of the shard
  // count (or the shard count when larger), divided by the shard count,
  // capped at the maximum. Run by Init.
  void CalculatePgCnt();
  // The root's vdisks times qn_pool_min_pg_cnt_per_vdisk, divided by the
  // shard count, capped at the maximum; changes nothing.
  uint32_t CalculateMinPgCnt();
  uint32_t total_pg_cnt() const { return total_pg_cnt_; }
  uint32_t avail_pg_cnt() const { return avail_pg_cnt_; }

  // ---- the policy's operations on this engine's root; only after an Init
  // that returned true (else a failed check) ----
  uint32_t GetPGDiskSet(uint32_t pg_id, const std::vector<uint32_t>& cur, uint32_t vdisk_cnt_wanted,
                        std::vector<uint32_t>* out);
  uint32_t GetExcludePGDiskSet(uint32_t pg_id, const std::vector<uint32_t>& cur,
                               const std::vector<uint32_t>& excluded, uint32_t vdisk_cnt_wanted,
                               std::vector<uint32_t>* out);
  // PGDistPolicy::CheckDestinationsNotSafe on this engine's root, under the
  // topology's lock (shared; the caller holds it in neither mode).
  bool CheckDestinations(const std::vector<uint32_t>& staying,
                         const std::vector<uint32_t>& destinations, std::string* why);
  // PGDistPolicy::FindCrowdedFaultDomainNotSafe on this engine's root, under
  // the topology's lock (shared; the caller holds it in neither mode).
  std::optional<CrowdedFaultDomain> FindCrowdedFaultDomain(
      const std::vector<uint32_t>& staying, const std::vector<uint32_t>& destinations);
  void SetScatterWidth(uint32_t width);
  uint32_t GetShardCnt();
  uint32_t GetDataShardCnt();
  uint32_t GetCrcShardCnt();

  uint32_t topo_id() const { return topo_id_; }
  PGDistPolicyType type() const { return type_; }
  // Null before a successful Init.
  PGDistPolicy* policy() const { return policy_.get(); }

 private:
  // The maximum PG count of the root's service level.
  uint32_t MaxPgCnt() const;
  // The root's vdisks (Topology::GetVdiskCntByTopoId), kept for the next
  // engine while the tree's shape stays.
  uint32_t VdiskCnt() const;
  // The shard count, which must not be 0 (failed check).
  uint32_t NonZeroShardCnt();
  PGDistPolicy& Policy() const;

  PlacementEnv env_;
  uint32_t topo_id_ = 0;
  PGDistPolicyType type_ = kPGDistNone;
  uint32_t total_pg_cnt_ = 0;
  uint32_t avail_pg_cnt_ = 0;
  std::unique_ptr<PGDistPolicy> policy_;
};

// A batch of disk choices on one engine, for as long as it lives: PG
// creation and expansion place all their PGs inside one batch, so that the
// view of the root, the disks' eligibility and the pool's shard counts are
// read once instead of for every PG. Each disk a choice hands out counts as
// one more shard of the PG's pool on it. The choices are exactly those of
// separate calls when, between calls, the caller records the disks chosen
// in the PG index (InsertVDiskIDPGID) and changes nothing else that placement
// reads (the PG index, the topology, the disks' states), which holds inside
// one task of the update thread; see PGDistPolicy::BeginBatch.
//
//   PGDistPolicyEngine engine;
//   engine.Init(topo_id, kPGDistRandom, levels);
//   PlacementBatch batch(engine);
//   for (each new PG) { engine.GetPGDiskSet(...); record the shards; }
class PlacementBatch {
 public:
  // `engine` has had an Init that returned true (else a failed check) and
  // outlives the batch. Batches on one engine may nest.
  explicit PlacementBatch(PGDistPolicyEngine& engine);
  ~PlacementBatch();
  PlacementBatch(const PlacementBatch&) = delete;
  PlacementBatch& operator=(const PlacementBatch&) = delete;

  // Right after a choice that the caller turns down and does not record in
  // the PG index: the disks it took count as before it again, so that later
  // choices are those of separate calls still (PGDistPolicy::ForgetLastChoice).
  void ForgetLastChoice();

 private:
  PGDistPolicy* policy_;
};

}  // namespace dovex::orvo::store::qn
