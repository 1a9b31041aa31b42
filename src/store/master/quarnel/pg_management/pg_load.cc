// A new leader's PGs: rebuilt from the stored chunk distribution maps that
// the map manager loaded, with their stored machine and shard states. No
// machine runs here; the restart after the disk view is loaded
// (DoActionAfterInit) resumes them.
#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

// Why the registry cannot load `stored`, a PG of a stored map of `pool_id`:
// a PG of another pool, without the states of its machines, or a state its
// machine does not have (the record was not written by this program: loading
// it would stop the process at its first print); "" when it can.
std::string StoredPGRefusal(uint8_t pool_id, const ::store::DBPGInfo& stored) {
  const std::string pg = "pg(" + PGIdText(stored.pg_id()) + ")";
  if (GetPoolIdByPGId(stored.pg_id()) != pool_id) return pg + " is of another pool";
  if (stored.pg_fsm_table_size() < kPGScrubFSM) {
    return pg + " is stored with " + std::to_string(stored.pg_fsm_table_size()) +
           " machine states, not " + std::to_string(kPGScrubFSM);
  }
  for (int32_t machine = kPGFSMStart; machine < kPGScrubFSM; ++machine) {
    const uint32_t state = stored.pg_fsm_table(machine);
    if (state >= g_PG_desc[machine].state_cnt) {
      return pg + " stored " + g_PG_desc[machine].fsm_name + " state " + std::to_string(state) +
             " is beyond its machine's " + std::to_string(g_PG_desc[machine].state_cnt) +
             " states";
    }
  }
  const google::protobuf::RepeatedPtrField<::store::DBShardInfo>* sets[kShardFSMCnt] = {
      &stored.init_set(), &stored.recovery_set(), &stored.migration_set()};
  for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
    for (const ::store::DBShardInfo& shard : *sets[set]) {
      if (shard.shard_fsm() >= g_shard_desc[set].state_cnt) {
        return pg + " stored " + g_shard_desc[set].fsm_name + " state " +
               std::to_string(shard.shard_fsm()) + " of vdisk " +
               std::to_string(shard.vdisk_id()) + " is beyond its machine's " +
               std::to_string(g_shard_desc[set].state_cnt) + " states";
      }
    }
  }
  return "";
}

}  // namespace

std::string PGMgt::StoredPGsRefusal(uint8_t pool_id, const ::store::DBCDMapInfo& map) {
  for (const ::store::DBPGInfo& stored : map.pgs_set()) {
    std::string refusal = StoredPGRefusal(pool_id, stored);
    if (!refusal.empty()) return refusal;
  }
  return "";
}

bool PGMgt::Init() {
  // Start-up steps run on the main thread while the update thread already
  // runs tasks; the registry's owner is settled once the restart begins.
  thread_rule_.Suspend();
  ORVO_ASSERT(events().PoolEventCollectInit() == true);
  if (commands_ != nullptr) {
    ORVO_ASSERT(commands_->Init() == true);
  } else {
    QN_LOG(info) << "No PG command layer: PG commands are not sent.";
  }
  for (uint32_t pool = 1; pool < pgid_pginfo_map_.size(); ++pool) {
    ::store::DBCDMapInfo stored;
    if (maps().GetDBCDMapInfo(static_cast<uint8_t>(pool), stored)) {
      LoadFromCDMap(static_cast<uint8_t>(pool), stored);
    }
  }
  return true;
}

void PGMgt::LoadFromCDMap(uint8_t pool_id, const ::store::DBCDMapInfo& db_cdmap) {
  thread_rule_.Check();
  for (const ::store::DBPGInfo& stored : db_cdmap.pgs_set()) {
    // The map manager installs no map with such a PG (StoredPGsRefusal).
    const std::string refusal = StoredPGRefusal(pool_id, stored);
    if (!refusal.empty()) {
      QN_LOG(error) << refusal << ": not loaded";
      continue;
    }
    std::unique_ptr<PGInfo> pg = NewPGInfo();
    pg->pg_id = stored.pg_id();
    pg->pg_gen = stored.pg_gen();
    pg->cur_protect_idx = static_cast<uint8_t>(stored.cur_protect_idx());
    pg->new_protect_idx = static_cast<uint8_t>(stored.new_protect_idx());
    for (int32_t machine = kPGFSMStart; machine < kPGScrubFSM; ++machine) {
      pg->pg_fsm_table[machine] = static_cast<uint8_t>(stored.pg_fsm_table(machine));
    }
    pg->pg_fsm_table[kPGScrubFSM] = S_CMP;  // a scrub does not survive a leader change

    const google::protobuf::RepeatedPtrField<::store::DBShardInfo>* sets[kShardFSMCnt] = {
        &stored.init_set(), &stored.recovery_set(), &stored.migration_set()};
    for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
      for (const ::store::DBShardInfo& stored_shard : *sets[set]) {
        auto shard = std::make_unique<ShardInfo>(
            stored_shard.vdisk_id(), pg->pg_id, stored_shard.pg_gen(),
            static_cast<uint8_t>(stored_shard.shard_fsm()), static_cast<uint8_t>(set),
            static_cast<uint8_t>(stored_shard.shard_pos()),
            static_cast<uint8_t>(stored_shard.protect_idx()), 0);
        shard->shard_gen = stored_shard.shard_gen();
        if (!pg->ShardSet(set)->emplace(stored_shard.vdisk_id(), std::move(shard)).second) {
          QN_LOG(warning) << "pg(" << PGIDFormatter(pg->pg_id) << ") stored vdisk "
                          << stored_shard.vdisk_id() << " twice in its "
                          << g_shard_desc[set].fsm_name << " set; the first is kept.";
          continue;
        }
        InsertVDiskIDPGID(stored_shard.vdisk_id(), pg->pg_id);
      }
    }
    if (!InsertPG(&pg)) {
      QN_LOG(warning) << "pg(" << PGIDFormatter(stored.pg_id())
                      << ") stored twice; the first is kept.";
    }
  }
}

}  // namespace dovex::orvo::store::qn
