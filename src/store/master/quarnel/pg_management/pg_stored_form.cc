// A PG as the pool's chunk distribution map stores it, and as the PG dump
// shows it.
#include <sstream>

#include "chunk_distribution_map.pb.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"

namespace dovex::orvo::store::qn {
namespace {

// Appends to `out` without clearing it. ShardMap is an ordered map, so the entries come out by
// ascending vdisk id, and SameShards relies on that order when it pairs them up again.
void StoreShards(const ShardMap& set,
                 google::protobuf::RepeatedPtrField<::store::DBShardInfo>* out) {
  for (const auto& [vdisk, shard] : set) {
    ::store::DBShardInfo* stored = out->Add();
    stored->set_vdisk_id(vdisk);
    stored->set_shard_fsm(shard->shard_fsm);
    stored->set_shard_pos(shard->shard_pos);
    stored->set_protect_idx(shard->protect_idx);
    // Only the low 32 bits are kept: generation 0x100000005 is stored as 5. SameShards has to cut
    // the live value the same way, or such a shard would never compare equal.
    stored->set_pg_gen(static_cast<uint32_t>(shard->pg_gen));
    stored->set_shard_gen(shard->shard_gen);
  }
}

// The same fields StoreShards writes, compared instead of written.
bool SameShards(const ShardMap& set,
                const google::protobuf::RepeatedPtrField<::store::DBShardInfo>& stored) {
  // Equal sizes keep the index below within the stored list, and catch a shard that was added or
  // removed.
  if (set.size() != static_cast<size_t>(stored.size())) return false;
  int i = 0;
  for (const auto& [vdisk, shard] : set) {
    // Entries are paired by position, not looked up by vdisk: live shards on 3 and 7 differ from a
    // stored list that runs 7, 3.
    const ::store::DBShardInfo& was = stored.Get(i++);
    if (was.vdisk_id() != vdisk || was.shard_fsm() != shard->shard_fsm ||
        was.shard_pos() != shard->shard_pos || was.protect_idx() != shard->protect_idx ||
        was.pg_gen() != static_cast<uint32_t>(shard->pg_gen) ||
        was.shard_gen() != shard->shard_gen) {
      return false;
    }
  }
  return true;
}

// Besides what StoreShards writes, this shows max_chunk_id, and it gives the state as a name
// instead of a number.
void DumpShards(const ShardMap& set, std::vector<PGShardDump>* out) {
  for (const auto& [vdisk, shard] : set) {
    PGShardDump dump;
    dump.vdisk_id = vdisk;
    dump.pg_gen = shard->pg_gen;
    dump.protect_idx = shard->protect_idx;
    dump.gen = shard->shard_gen;
    dump.idx = shard->shard_pos;
    dump.state = g_shard_desc[shard->shard_fsm_idx].state_name[shard->shard_fsm];
    dump.max_sealed_chunk = shard->max_chunk_id;
    out->push_back(std::move(dump));
  }
}

}  // namespace

bool PGMgt::GetDBPGInfo(uint32_t pg_id, ::store::DBPGInfo* out) {
  const PGInfo* pg = FindPG(pg_id);
  if (pg == nullptr) return false;
  GetDBPGInfo(*pg, out);
  return true;
}

// The repeated fields are added to, not replaced, so `out` has to start empty: filling one message
// twice would double the state table and all three sets.
void PGMgt::GetDBPGInfo(const PGInfo& record, ::store::DBPGInfo* out) {
  const PGInfo* pg = &record;
  out->set_pg_id(pg->pg_id);
  out->set_pg_gen(static_cast<uint32_t>(pg->pg_gen));
  out->set_cur_protect_idx(pg->cur_protect_idx);
  out->set_new_protect_idx(pg->new_protect_idx);
  // The position of an entry is the machine's index; StoredFormEquals compares by that position.
  for (uint8_t state : pg->pg_fsm_table) out->add_pg_fsm_table(state);
  StoreShards(pg->init_set, out->mutable_init_set());
  StoreShards(pg->recovery_set, out->mutable_recovery_set());
  StoreShards(pg->migration_set, out->mutable_migration_set());
}

// Has to cover every field GetDBPGInfo writes, with the same casts; a field written there but not
// compared here could change while the forms still count as equal. A PG the registry does not hold
// equals nothing.
bool PGMgt::StoredFormEquals(uint32_t pg_id, const ::store::DBPGInfo& stored) {
  const PGInfo* pg = FindPG(pg_id);
  if (pg == nullptr || stored.pg_id() != pg->pg_id ||
      stored.pg_gen() != static_cast<uint32_t>(pg->pg_gen) ||
      stored.cur_protect_idx() != pg->cur_protect_idx ||
      stored.new_protect_idx() != pg->new_protect_idx ||
      static_cast<size_t>(stored.pg_fsm_table_size()) != pg->pg_fsm_table.size()) {
    return false;
  }
  for (size_t i = 0; i < pg->pg_fsm_table.size(); ++i) {
    if (stored.pg_fsm_table(static_cast<int>(i)) != pg->pg_fsm_table[i]) return false;
  }
  return SameShards(pg->init_set, stored.init_set()) &&
         SameShards(pg->recovery_set, stored.recovery_set()) &&
         SameShards(pg->migration_set, stored.migration_set());
}

bool PGMgt::TakeChangedPGs(uint8_t pool_id, std::vector<uint32_t>* indexes) {
  thread_rule_.Check();
  return changed_[pool_id].Take(indexes);
}

// Returns the generation after the step, so 4 gives 5. Existing shards keep the pg_gen they carry.
// An unknown PG is a failed check here, not a false return as in the neighbouring methods.
uint64_t PGMgt::IncreasePGGen(uint32_t pg_id) {
  PGInfo* pg = FindPG(pg_id);
  ORVO_ASSERT(pg != nullptr);
  return ++pg->pg_gen;
}

bool PGMgt::PrintPGLine(uint32_t pg_id, std::ostream& os) {
  const PGInfo* pg = FindPG(pg_id);
  if (pg == nullptr) return false;
  os << *pg << "\n";
  return true;
}

bool PGMgt::DumpPG(uint32_t pg_id, PGDump* out) {
  const PGInfo* pg = FindPG(pg_id);
  if (pg == nullptr) return false;
  std::ostringstream text;
  text << *pg;
  out->text = text.str();
  out->pg_id = pg->pg_id;
  out->gen = pg->pg_gen;
  out->pool_ver = pg->pool_ver;
  out->max_sealed_chunk = pg->max_sealed_chunk;
  // A state byte has meaning only within its machine: 0 is R_ACT for recovery but M_CMP for
  // migration.
  auto state = [pg](int32_t machine) {
    return std::string(g_PG_desc[machine].state_name[pg->pg_fsm_table[machine]]);
  };
  out->rw_state = state(kPGRWFSM);
  out->recover_state = state(kPGRecoverFSM);
  out->migration_state = state(kPGMigrationFSM);
  out->scrub_state = state(kPGScrubFSM);
  DumpShards(pg->init_set, &out->init_set);
  DumpShards(pg->recovery_set, &out->recovery_set);
  DumpShards(pg->migration_set, &out->migration_set);
  // This order follows the fields of PGInfo, not PGCmdIdx: backfill sits at 3 here although
  // kCmdBackfill is 2. An index into out->commands is therefore not a command kind.
  const PGCommandInfo* slots[kPGCommandSlotCnt] = {&pg->r_seal,    &pg->m_seal,   &pg->recover,
                                                   &pg->backfill,  &pg->migration, &pg->f_seal,
                                                   &pg->recover_check, &pg->migration_check};
  for (int slot = 0; slot < kPGCommandSlotCnt; ++slot) {
    const PGCommandInfo& cmd = *slots[slot];
    // For a kind never recorded, commands[slot] stays as the caller passed it.
    if (!cmd.valid) continue;
    PGCommandDump dump;
    dump.src_vdisk_id = cmd.src_vdisk_id;
    dump.vdisk_set = cmd.vdisk_set;
    dump.pg_gen = cmd.pg_gen;
    dump.cdmap_version = cmd.cdmap_version;
    dump.result = cmd.result;
    dump.progress = cmd.complete_percent;
    out->commands[slot] = dump;
  }
  return true;
}

}  // namespace dovex::orvo::store::qn
