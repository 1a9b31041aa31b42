/*
 * Keeps the PG records of every pool, owned by one map per pool, beside an index from vdisk to PG
 * ids and a set of change marks per pool. Lookups that hand out a record for writing mark it as
 * changed at that moment, because later writes through the pointer are not seen here. Access to
 * the records and the index goes through the thread rule's check. The collaborators come from the
 * Setup where given, otherwise from the process singletons.
 */
#include "store/master/quarnel/pg_management/pg_mgt.h"

#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
// Null when the PG has no owner or its owner is not a PGMgt; RegistryOf turns that into a failed
// check.
PGMgt* RegistryOfPG(const PGInfo& pg) { return dynamic_cast<PGMgt*>(pg.owner()); }

PGMgt& PGMgt::GetInstance() {
  static PGMgt instance([] {
    Setup setup;
    setup.env = MasterEnv::Process();
    return setup;
  }());
  return instance;
}

PGMgt::PGMgt(const Setup& setup)
    : env_(setup.env),
      topology_(setup.topology),
      maps_(setup.maps),
      pools_(setup.pools),
      placement_(setup.placement),
      creation_slice_pgs_(setup.creation_slice_pgs) {}

CDMapMgt& PGMgt::maps() { return maps_ != nullptr ? *maps_ : CDMapMgt::GetInstance(); }

PoolManager& PGMgt::pools() { return pools_ != nullptr ? *pools_ : PoolManager::GetInstance(); }

PoolEventCollect& PGMgt::events() {
  return events_ != nullptr ? *events_ : PoolEventCollect::GetInstance();
}

// Looked up again on each call when none was given. The reference does not keep the topology
// alive, so do not store it.
Topology& PGMgt::topo() {
  if (topology_ != nullptr) return *topology_;
  const std::shared_ptr<Topology>& process = TopologyWrapper::GetInstance().GetTopo();
  ORVO_ASSERT(process != nullptr);
  return *process;
}

// Works on a copy, so filling in this registry as the PG index leaves the configured placement as
// it was. An index already set there is kept.
PlacementEnv PGMgt::placement_env() {
  PlacementEnv placement = placement_ ? *placement_ : PlacementEnv::Process();
  if (placement.pg_index == nullptr) placement.pg_index = this;
  return placement;
}

void PGMgt::Post(std::function<void()> task) { env_.update->Submit(std::move(task)); }

// Reads the configuration at each call and never returns 0, so a batch loop always makes progress.
uint32_t PGMgt::BatchSize(const char* what) const {
  const uint32_t n = MasterConfig::GetInstance().Get(&common::Configs::qn_max_handling_pg_cnt);
  if (n != 0) return n;
  // 0 would take nothing and come back at once, for ever.
  ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, warning, 60, 1) << "qn_max_handling_pg_cnt is 0; " << what
                               << " takes 1 at a time.";
  return 1;
}

PGMgt::~PGMgt() {
  // At exit the update thread has stopped; whichever thread ends the
  // process frees the records.
  thread_rule_.Suspend();
  Clear();
}

// Takes a pointer to the unique_ptr so that a refused duplicate stays with the caller; after
// success `*pg` is empty. A refusal leaves the change marks alone. The vdisk index is not filled
// here: LoadFromCDMap does that with InsertVDiskIDPGID.
bool PGMgt::InsertPG(std::unique_ptr<PGInfo>* pg) {
  thread_rule_.Check();
  const uint32_t pg_id = (*pg)->pg_id;
  PGMap& pool_map = pgid_pginfo_map_[GetPoolIdByPGId(pg_id)];
  if (pool_map.count(pg_id) != 0) return false;
  pool_map.emplace(pg_id, std::move(*pg));
  changed_[GetPoolIdByPGId(pg_id)].MarkAll();
  return true;
}

// The mark is set whether or not the caller then writes. Use FindPG for a lookup that only reads,
// or the PG counts as changed for nothing.
PGInfo* PGMgt::GetPGInfoByPGId(uint32_t pg_id) const {
  PGInfo* pg = FindPG(pg_id);
  if (pg != nullptr) changed_[GetPoolIdByPGId(pg_id)].Mark(GetPGIndexByPGId(pg_id));
  return pg;
}

PGInfo* PGMgt::FindPG(uint32_t pg_id) const {
  thread_rule_.Check();
  const PGMap& pool_map = pgid_pginfo_map_[GetPoolIdByPGId(pg_id)];
  auto it = pool_map.find(pg_id);
  return it == pool_map.end() ? nullptr : it->second.get();
}

// Marks the PG as changed even when it has no shard on this vdisk, since it goes through
// GetPGInfoByPGId.
ShardInfo* PGMgt::GetShardInfoById(uint32_t pg_id, uint32_t vdisk_id) const {
  const PGInfo* pg = GetPGInfoByPGId(pg_id);
  return pg == nullptr ? nullptr : pg->ShardFind(static_cast<int>(vdisk_id));
}

const PGMgt::PGMap& PGMgt::GetAllPGsByPoolId(uint8_t pool_id) const {
  thread_rule_.Check();
  ORVO_ASSERT(pool_id != QN_INVALID_POOL_ID);
  // The map is const but the records its pointers lead to are not, so a caller may change any PG
  // of the pool.
  changed_[pool_id].MarkAll();
  return pgid_pginfo_map_[pool_id];
}

// Swaps the whole pool and hands the old records to the caller, who decides when they are
// destroyed. The vdisk index is not touched here, so it has to be brought in step separately.
PGMgt::PGMap PGMgt::SetAllPGsByPoolId(uint8_t pool_id, PGMap pgs) {
  thread_rule_.Check();
  ORVO_ASSERT(pool_id != QN_INVALID_POOL_ID);
  pgid_pginfo_map_[pool_id].swap(pgs);
  changed_[pool_id].MarkAll();
  return pgs;
}

uint64_t PGMgt::GetCurAvailPGCnt(uint8_t pool_id) {
  thread_rule_.Check();
  return pgid_pginfo_map_[pool_id].size();
}

void PGMgt::FreePGsMemoryByPoolId(uint8_t pool_id) {
  thread_rule_.Check();
  vdisk_pgids_map_.RemovePool(pool_id);
  // Each record's destruction deletes its shards; the vdisks the step above
  // emptied leave the index then.
  pgid_pginfo_map_[pool_id].clear();
  changed_[pool_id].MarkAll();
}

void PGMgt::DeletePGsByPoolId(uint8_t pool_id) {
  FreePGsMemoryByPoolId(pool_id);
  maps().Delete(pool_id);
}

// Creation goes first, then the pools, and the vdisk index only after them, because freeing a pool
// still works on it. The queued and running vdisk events are dropped last, leaving no event marked
// as running.
void PGMgt::Clear() {
  // A creation in progress stops: its PGs never enter the registry, and go
  // now, while the registry they name exists.
  DropCreation();
  // The counter is wider than a pool id: a uint8_t would wrap to 0 and never end the loop if the
  // table had 256 entries.
  for (uint32_t pool = 1; pool < pgid_pginfo_map_.size(); ++pool) {
    FreePGsMemoryByPoolId(static_cast<uint8_t>(pool));
  }
  vdisk_pgids_map_.Clear();
  init_traversal_pgids_.clear();
  vdisk_event_map_.clear();
  handling_vdisk_event_map_.clear();
  copy_waits_.Clear();
  running_event_ = false;
}

void PGMgt::InsertVDiskIDPGID(uint32_t vdisk_id, uint32_t pg_id) {
  thread_rule_.Check();
  vdisk_pgids_map_.Insert(vdisk_id, pg_id);
}

void PGMgt::DeletePGIDFromVDiskID(uint32_t vdisk_id, uint32_t pg_id) {
  thread_rule_.Check();
  vdisk_pgids_map_.Delete(vdisk_id, pg_id);
}

const std::vector<uint32_t>* PGMgt::GetPGIdsByVDiskID(uint32_t vdisk_id) {
  thread_rule_.Check();
  return vdisk_pgids_map_.Find(vdisk_id);
}

std::vector<uint32_t> PGMgt::VdisksWithShards() {
  thread_rule_.Check();
  return vdisk_pgids_map_.VdiskIds();
}

// Appends to `out` and keeps what is there; a vdisk without PGs adds nothing. The caller's copy
// stays usable while the index changes, unlike a pointer from GetPGIdsByVDiskID.
void PGMgt::GetPgidVecByVdiskId(uint32_t vdisk_id, std::vector<uint32_t>& out) const {
  thread_rule_.Check();
  if (const auto* list = vdisk_pgids_map_.Find(vdisk_id)) {
    out.insert(out.end(), list->begin(), list->end());
  }
}

void PGMgt::GetOnePoolPgidVecByVdiskId(uint32_t vdisk_id, uint8_t pool_id,
                                       std::vector<uint32_t>& out) const {
  thread_rule_.Check();
  if (const auto* list = vdisk_pgids_map_.Find(vdisk_id)) {
    for (uint32_t pg_id : *list) {
      if (GetPoolIdByPGId(pg_id) == pool_id) out.push_back(pg_id);
    }
  }
}

// Appends the vdisk ids that key the init set; recovery and migration shards are left out. The PG
// must exist, or the check fails. Reading the map directly sets no change mark.
void PGMgt::GetInitSetByPgid(uint32_t pg_id, std::vector<uint32_t>& out) const {
  thread_rule_.Check();
  const uint8_t pooid = GetPoolIdByPGId(pg_id);
  const uint32_t pgid = pg_id;
  ORVO_ASSERT(0 != pgid_pginfo_map_[pooid].count(pgid));
  for (const auto& entry : pgid_pginfo_map_[pooid].at(pgid)->init_set) out.push_back(entry.first);
}

void PGMgt::GetPgCountOfDisk(std::ostream& os) const {
  thread_rule_.Check();
  vdisk_pgids_map_.WritePGCounts(os);
}

// Needs no thread check here, as it reads nothing of the registry's records and only asks the map
// manager.
uint64_t PGMgt::GetCDMapVerByPoolId(uint8_t pool_id) {
  return maps().GetCDMapVerByPoolId(pool_id);
}

}  // namespace dovex::orvo::store::qn
