// The restart of every PG once a leader has loaded the PGs and the disk
// manager has restored the stored disk states: a read-write action the last
// leader left unrun is run, shards on vdisks the disk manager does not know
// are declared dead, and the recovery and migration machines get the event
// that resumes them from their loaded states.
#include <array>
#include <cstddef>

#include "orvo_log.h"
#include "store/disk_state.h"
#include "store/master/quarnel/pg_management/fsm_tables.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/pg_management/rw_pg_fsm.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

// The event that resumes each recovery state: the action of the state it
// leads to runs again (RE_UP leaves R_SLD where it is, to decide anew).
constexpr int32_t kRecoverResume[kPGRStateCnt] = {
    RE_CKRD,  // R_ACT
    RE_DOWN,  // R_DGR
    RE_SELF,  // R_SLG
    RE_UP,    // R_SLD
    RE_FCSF,  // R_UCT
    RE_RCVR,  // R_RCV
    RE_DSKF,  // R_WTD
    RE_BKFR,  // R_BCF
};
// The event that resumes each migration state.
constexpr int32_t kMigrationResume[kPGMStateCnt] = {
    ME_CKRD,  // M_CMP
    ME_SELF,  // M_SLG
    ME_RET,   // M_WKG
    ME_REDO,  // M_CHK
};

// Every resume event is one its state handles: any other is dropped at
// admission and leaves the machine where it was stored, for good.
template <size_t kCells>
constexpr bool EveryStateResumes(const std::array<FSMItem, kCells>& table, int32_t machine,
                                 const int32_t* resume) {
  for (uint32_t state = 0; state < g_PG_desc[machine].state_cnt; ++state) {
    if (!table[state * g_PG_desc[machine].event_cnt + uint32_t(resume[state])].handled) {
      return false;
    }
  }
  return true;
}
static_assert(EveryStateResumes(kRecoverPGTable, kPGRecoverFSM, kRecoverResume));
static_assert(EveryStateResumes(kMigrationPGTable, kPGMigrationFSM, kMigrationResume));

}  // namespace

void PGMgt::DoActionAfterInit() {
  // Start-up is over: from here on the update thread alone touches the
  // registry.
  thread_rule_.Resume();
  thread_rule_.Check();
  AnalyseVdisksDownOrDead();
  init_traversal_pgids_.clear();
  for (uint32_t pool = 1; pool < pgid_pginfo_map_.size(); ++pool) {
    for (const auto& entry : pgid_pginfo_map_[pool]) init_traversal_pgids_.push_back(entry.first);
  }
  QN_LOG(info) << "Restart " << init_traversal_pgids_.size() << " PGs.";
  Post([this] { TraversalAllPg(); });
}

void PGMgt::TraversalAllPg() {
  thread_rule_.Check();
  for (uint32_t n = BatchSize("the PG restart"); n > 0 && !init_traversal_pgids_.empty(); --n) {
    PGReboot(init_traversal_pgids_.front());
    init_traversal_pgids_.pop_front();
  }
  if (!init_traversal_pgids_.empty()) Post([this] { TraversalAllPg(); });
}

void PGMgt::PGReboot(uint32_t pg_id) {
  thread_rule_.Check();
  const PGMap& pool_map = pgid_pginfo_map_[GetPoolIdByPGId(pg_id)];
  auto found = pool_map.find(pg_id);
  if (found == pool_map.end()) return;  // its pool went meanwhile
  PGInfo* pg_info = found->second.get();
  ORVO_ASSERT(pg_info != nullptr);

  // First the read-write action the PG was stored without, as it would have
  // run before anything that follows. The lookup marks the PG changed; the
  // first cycle that takes the resume events below writes its map.
  if (ReadWriteActionPending(*pg_info)) {
    QN_LOG(info) << *pg_info << " stored read-write with sealed init shards: its action runs now.";
    RWPGFsmHandler::GetInstance().PGFsmExecAction(GetPGInfoByPGId(pg_id));
  }
  const TopologyLinks* links = topo().links();
  for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
    for (const auto& entry : *pg_info->ShardSet(set)) {
      QNDiskState state;
      if (links == nullptr || !links->FindDiskState(entry.first, &state)) {
        events().PoolShardExternEventNotify(pg_id, entry.first, int32_t(set),
                                            kVerdictShardEvents[set][kVdiskDead]);
      }
    }
  }
  const int32_t recover = RecoverPGFsmHandler::GetInstance().PGInfoStateGet(pg_info);
  if (recover >= 0 && uint32_t(recover) < kPGRStateCnt) {
    events().PoolPGExternEventNotify(pg_id, kEventRecoverPG, kRecoverResume[recover]);
  }
  const int32_t migration = MigrationPGFsmHandler::GetInstance().PGInfoStateGet(pg_info);
  if (migration >= 0 && uint32_t(migration) < kPGMStateCnt) {
    events().PoolPGExternEventNotify(pg_id, kEventMigrationPG, kMigrationResume[migration]);
  }
}

void PGMgt::AnalyseVdisksDownOrDead() {
  // The stored disk view may hold a vdisk down or dead while the map still
  // shows its shards healthy, or up while the map still shows a shard of it
  // down: the leader that saw the disk go, or come back, stopped before its
  // PGs moved. Each such vdisk gets the analysis its event would have
  // started; it runs once the restart below is through.
  const TopologyLinks* links = topo().links();
  if (links == nullptr) return;
  for (uint32_t vdisk : vdisk_pgids_map_.VdiskIds()) {
    QNDiskState state;
    if (!links->FindDiskState(vdisk, &state)) continue;
    if (state == DiskDown || state == DiskDead) {
      NotifyVdiskEvent(state == DiskDown ? kTopoEventDown : kTopoEventDead, vdisk);
    } else if (state == DiskUp && HoldsShardDown(vdisk)) {
      NotifyVdiskEvent(kTopoEventUp, vdisk);
    }
  }
}

bool PGMgt::HoldsShardDown(uint32_t vdisk) const {
  const std::vector<uint32_t>* pg_ids = vdisk_pgids_map_.Find(vdisk);
  if (pg_ids == nullptr) return false;
  for (uint32_t pg_id : *pg_ids) {
    const PGInfo* pg = FindPG(pg_id);
    if (pg == nullptr) continue;
    for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
      const ShardMap& shards = *pg->ShardSet(set);
      auto found = shards.find(vdisk);
      if (found != shards.end() && IsShardDown(set, found->second->shard_fsm)) return true;
    }
  }
  return false;
}

}  // namespace dovex::orvo::store::qn
