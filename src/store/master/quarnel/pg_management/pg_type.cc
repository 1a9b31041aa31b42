/*
 * Keeps a PG's shards in three sets keyed by vdisk id, and keeps the owner's vdisk index in step
 * as shards are removed. Removal has to go through ShardDelete, since erasing from a set directly
 * would leave the owner believing the PG is still on that vdisk. For use off the update thread,
 * SafePGInfo copies numbers and shards by value, and the vdisk list helpers then filter those
 * copies by shard state.
 */
#include "store/master/quarnel/pg_management/pg_type.h"

#include <ostream>

#include "orvo_log.h"

namespace dovex::orvo::store::qn {

std::string PGIDFormatter::ToString() const { return PGIdText(pg_id_); }

std::ostream& operator<<(std::ostream& os, const PGIDFormatter& pg_id) {
  return os << pg_id.ToString();
}

ShardInfo::ShardInfo(uint32_t vdisk_id, uint32_t pg_id, uint32_t pg_gen, uint8_t shard_fsm,
                     uint8_t shard_fsm_idx, uint8_t shard_pos, uint8_t protect_idx,
                     uint64_t max_chunk_id)
    : vdisk_id(vdisk_id),
      pg_id(pg_id),
      pg_gen(pg_gen),
      max_chunk_id(max_chunk_id),
      shard_gen(pg_gen),
      shard_fsm(shard_fsm),
      shard_fsm_idx(shard_fsm_idx),
      shard_pos(shard_pos),
      protect_idx(protect_idx) {}

// The ids are gathered first because ShardDelete erases from the very maps being walked. A vdisk
// with shards in two sets is listed twice, and as each call removes one shard, both go.
PGInfo::~PGInfo() {
  std::vector<uint32_t> vdisks;
  for (const ShardMap* set : {&init_set, &recovery_set, &migration_set}) {
    for (const auto& entry : *set) vdisks.push_back(entry.first);
  }
  for (uint32_t vdisk : vdisks) ShardDelete(static_cast<int>(vdisk));
}

// When a vdisk holds shards in two sets, only the first is reachable here; the other has to be
// looked up through ShardSet.
ShardInfo* PGInfo::ShardFind(int vdisk_id) const {
  const uint32_t vdisk = static_cast<uint32_t>(vdisk_id);
  for (const ShardMap* set : {&init_set, &recovery_set, &migration_set}) {
    auto it = set->find(vdisk);
    if (it != set->end()) return it->second.get();
  }
  return nullptr;
}

// With init shards on 1, 2 and 3, a migration shard on 4 and the move 3 -> 4, the result is 1, 2,
// 4. The 4 comes from its own shard: destinations in `moves` are not added. A vdisk in two sets
// appears twice.
std::vector<uint32_t> PGInfo::VdisksStaying(const std::map<uint32_t, uint32_t>& moves) const {
  std::vector<uint32_t> staying;
  for (const ShardMap* set : {&init_set, &recovery_set, &migration_set}) {
    for (const auto& [vdisk, shard] : *set) {
      if (moves.count(vdisk) == 0) staying.push_back(vdisk);
    }
  }
  return staying;
}

void PGInfo::ShardDelete(int vdisk_id) {
  const uint32_t vdisk = static_cast<uint32_t>(vdisk_id);
  if (owner_ != nullptr) owner_->DeletePGIDFromVDiskID(vdisk, pg_id);
  for (ShardMap* set : {&init_set, &recovery_set, &migration_set}) {
    // Stopping after one set matches the single index entry dropped above.
    if (set->erase(vdisk) != 0) return;
  }
}

void PGInfo::ShardDelete(uint32_t shard_fsm_idx, uint32_t vdisk_id) {
  ShardMap* set = ShardSet(shard_fsm_idx);
  ORVO_ASSERT(set != nullptr);
  // Erasing comes before telling the owner, so that a vdisk without a shard in this set does not
  // cost the PG an index entry that belongs to another set.
  if (set->erase(vdisk_id) == 0) return;
  if (owner_ != nullptr) owner_->DeletePGIDFromVDiskID(vdisk_id, pg_id);
}

ShardMap* PGInfo::ShardSet(uint32_t shard_fsm_idx) {
  switch (shard_fsm_idx) {
    case kInitShardFSM: return &init_set;
    case kRecoveryShardFSM: return &recovery_set;
    case kMigrationShardFSM: return &migration_set;
    default: return nullptr;
  }
}

const ShardMap* PGInfo::ShardSet(uint32_t shard_fsm_idx) const {
  // The cast is harmless: the other overload only picks a member's address and writes nothing.
  return const_cast<PGInfo*>(this)->ShardSet(shard_fsm_idx);
}

PGCommandInfo* PGInfo::CommandSlot(uint32_t kind) {
  switch (kind) {
    case kCmdSeal: return &r_seal;
    case kCmdRecover: return &recover;
    case kCmdBackfill: return &backfill;
    case kCmdForceSeal: return &f_seal;
    case kCmdMigrationSeal: return &m_seal;
    case kCmdMigration: return &migration;
    case kCmdMigrationCheck: return &migration_check;
    case kCmdRecoverCheck: return &recover_check;
    default: return nullptr;
  }
}

const PGCommandInfo* PGInfo::CommandSlot(uint32_t kind) const {
  return const_cast<PGInfo*>(this)->CommandSlot(kind);
}

namespace {

void CopyShards(const ShardMap& from, SafeShardMap* to) {
  // The ShardInfo itself is copied, not its pointer, so later changes to the live shard do not
  // reach the snapshot.
  for (const auto& [vdisk, shard] : from) to->emplace(vdisk, *shard);
}

// Appends the vdisks of `set` whose shard is in one of the two states.
void AppendInStates(const SafeShardMap& set, uint8_t state, uint8_t other_state,
                    std::vector<uint32_t>& out) {
  for (const auto& [vdisk, shard] : set) {
    if (shard.shard_fsm == state || shard.shard_fsm == other_state) out.push_back(vdisk);
  }
}

}  // namespace

// Without an owner the invalid version is passed on, which makes the check in the other
// constructor fail.
SafePGInfo::SafePGInfo(const PGInfo& pg)
    : SafePGInfo(pg, pg.owner() != nullptr ? pg.owner()->GetCDMapVerByPoolId(GetPoolIdByPGId(pg.pg_id))
                                           : QN_INVALID_CDMAP_VERSION) {}

SafePGInfo::SafePGInfo(const PGInfo& pg, uint64_t version)
    : epoch(pg.epoch),
      pg_gen(pg.pg_gen),
      cdmap_ver(version),
      pv(pg.pool_ver),
      msc(pg.max_sealed_chunk),
      pg_id(pg.pg_id) {
  ORVO_ASSERT(cdmap_ver != QN_INVALID_CDMAP_VERSION);
  CopyShards(pg.init_set, &init_set);
  CopyShards(pg.recovery_set, &recovery_set);
  CopyShards(pg.migration_set, &migration_set);
}

void GetUppingVDiskids(const SafePGInfo& pg, std::vector<uint32_t>& out) {
  // The filter takes two states, so a caller that wants one passes it twice.
  AppendInStates(pg.init_set, ISS_UPIG, ISS_UPIG, out);
}

void GetMigratingVDiskids(const SafePGInfo& pg, std::vector<uint32_t>& out) {
  AppendInStates(pg.migration_set, MSS_UPMGR, MSS_UPMGR, out);
}

void GetRecoveryingVDiskids(const SafePGInfo& pg, std::vector<uint32_t>& out) {
  AppendInStates(pg.recovery_set, RSS_UPRG, RSS_UPRG, out);
}

void GetAuthVDiskidSet(const SafePGInfo& pg, std::vector<uint32_t>& out) {
  // Recovery shards in RSS_UPRD are left out, although AreInitShardsEnough does count them.
  AppendInStates(pg.init_set, ISS_UPED, ISS_UPSL, out);
}

}  // namespace dovex::orvo::store::qn
