// Vdisk events: the intake records the vdisks whose disks changed and arms
// one analysis after qn_pg_check_vdisk_interval_ms; the analysis turns each
// vdisk, one per update-thread task, into PG and shard events from the
// vdisk's condition at that time (several events of one vdisk collapse into
// one analysis of its latest condition).
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "orvo_log.h"
#include "store/disk_state.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

// Runs on the update thread. The event code is only logged: the map is keyed by vdisk, so
// notifications for 5, 5 and 9 lead to two analyses, each reading the vdisk's condition when it
// runs.
void PGMgt::NotifyVdiskEvent(int32_t event, uint32_t vdisk_id) {
  thread_rule_.Check();
  QN_LOG(info) << "PG receive vdisk_event (" << event << "), vdisk_id(" << vdisk_id
               << "), start.";
  // A nonzero count means a timer or its task is already outstanding and will pick this vdisk up
  // too, so a burst of notifications arms one timer.
  if (analysis_timer_cnt_ == 0) {
    analysis_timer_cnt_ = 1;
    ArmAnalysis(MasterConfig::GetInstance().Get(&common::Configs::qn_pg_check_vdisk_interval_ms),
                false);
  }
  ++vdisk_event_map_[vdisk_id];
  QN_LOG(debug) << "PG receive vdisk_event (" << event << "), vdisk_id(" << vdisk_id
                << "), end.";
}

// The timer callback touches no PG state; it only submits a task, because TopologyAnalysis must
// run on the update thread. The caller sets analysis_timer_cnt_ to 1 first, and the task takes it
// back down.
void PGMgt::ArmAnalysis(uint32_t msec, bool redo) {
  QuarnelUpdate* update = env_.update;
  env_.timer->AddEventAfter(msec, [this, update, redo] {
    if (redo) {
      QN_LOG(debug) << "TopologyAnalysis timer burst, redo check.";
    } else {
      QN_LOG(info) << "Start event check in  ("
                   << MasterConfig::GetInstance().Get(
                          &common::Configs::qn_pg_check_vdisk_interval_ms)
                   << ") ms.";
    }
    update->Submit([this] {
      // Must come before the analysis: if that has to be put off, it re-arms only when it finds
      // the count at 0, and the waiting vdisks would otherwise lose their retry.
      --analysis_timer_cnt_;
      TopologyAnalysis();
    });
  });
}

void PGMgt::TopologyAnalysis() {
  thread_rule_.Check();
  const uint32_t internal = events().PoolIsInternalEventSize();
  // A pool whose PGs are being created is analysed with them once they are
  // registered, as if created in one task before the analysis.
  if (internal != 0 || !init_traversal_pgids_.empty() || creation_ != nullptr) {
    const uint32_t interval =
        MasterConfig::GetInstance().Get(&common::Configs::qn_pg_resched_interval_msec);
    // A run that came through Post can get here while a notification's timer is still armed; that
    // timer then serves as the retry. The waiting vdisks stay in their maps meanwhile.
    if (analysis_timer_cnt_ == 0) {
      analysis_timer_cnt_ = 1;
      ArmAnalysis(interval, true);
    }
    QN_LOG(info) << "Internal event size:" << internal << ", init traversal all pg left:"
                 << init_traversal_pgids_.size() << ", Delay event check in  (" << interval
                 << ") ms.";
    return;
  }
  QN_LOG(info) << handling_vdisk_event_map_.size() << " vdisk event is handling, "
               << vdisk_event_map_.size() << " vdisk event notify changed.";
  // The new batch is taken only once the old one is used up. If 5 is notified again while 7 is
  // still being handled, 5 goes into the next batch, so repeated events of one vdisk cannot starve
  // the others.
  if (handling_vdisk_event_map_.empty()) handling_vdisk_event_map_.swap(vdisk_event_map_);
  if (handling_vdisk_event_map_.empty()) return;

  const uint32_t vdisk_id = handling_vdisk_event_map_.begin()->first;
  handling_vdisk_event_map_.erase(handling_vdisk_event_map_.begin());
  if (const std::vector<uint32_t>* list = vdisk_pgids_map_.Find(vdisk_id)) {
    QN_LOG(info) << "Vdisk(" << vdisk_id << ") pg handle event.";
    // Queuing events never touches the index, so the list stays as it is.
    for (uint32_t pg_id : *list) TopologyAnalysisPGEvent(pg_id, vdisk_id);
  }
  // One vdisk per task lets other update-thread work in between, and each run checks again for
  // internal events and PG creation before going on.
  if (!handling_vdisk_event_map_.empty() || !vdisk_event_map_.empty()) {
    Post([this] { TopologyAnalysis(); });
  }
}

namespace {

enum class VdiskCondition { kGone, kMaintain, kInService };

// The log words of the in-service events, by set and verdict.
constexpr const char* kInServiceWords[kShardFSMCnt][kVdiskVerdictCnt] = {
    {") up event.", ") down event.", ") dead event."},
    {") recover up event.", ") recover down event.", ") recover dead event."},
    {") migration up event.", ") migration down event.", ") migration dead event."}};
constexpr const char* kMaintainWords[kShardFSMCnt] = {
    ") init down event.", ") recovery down event.", ") migration down event."};

// A shard under maintenance goes down only from these (up) states.
bool UpForMaintenance(uint32_t set, uint8_t state) {
  switch (set) {
    case kInitShardFSM: return state == ISS_UPED || state == ISS_UPIG || state == ISS_UPSL;
    case kRecoveryShardFSM: return state == RSS_UPRG || state == RSS_UPRD;
    default: return state == MSS_UPMGR || state == MSS_UPCMP;
  }
}

}  // namespace

// Looks up the vdisk's shard in each of the PG's three sets, settles the vdisk's condition, then
// queues events for the sets that hold it. A PG no longer registered is skipped.
void PGMgt::TopologyAnalysisPGEvent(uint32_t pg_id, uint32_t vdisk_id) {
  QN_LOG(debug) << "Vdisk(" << vdisk_id << ") pg(" << PGIDFormatter(pg_id) << ") handle event.";
  thread_rule_.Check();
  PGMap& pool_map = pgid_pginfo_map_[GetPoolIdByPGId(pg_id)];
  auto found = pool_map.find(pg_id);
  if (found == pool_map.end()) return;
  PGInfo* pg_info = found->second.get();
  ORVO_ASSERT(pg_info != nullptr);

  const ShardInfo* shards[3] = {};
  for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
    const ShardMap& shard_set = *pg_info->ShardSet(set);
    auto it = shard_set.find(vdisk_id);
    if (it != shard_set.end()) shards[set] = it->second.get();
  }
  // The shard event goes first because admission walks the queue from its head: with the PG event
  // in front, the shard event would be held to a later pass. Machine 0 marks a verdict that raises
  // no PG event, such as a migration shard's down. Passing vdisk_id as the source lets admission
  // drop the PG event once the vdisk has left the PG.
  auto queue = [&](uint32_t set, VdiskVerdict verdict) {
    events().PoolShardExternEventNotify(pg_id, vdisk_id, int32_t(set),
                                        kVerdictShardEvents[set][verdict]);
    const PGEventOf& pg_event = kVerdictPGEvents[set][verdict];
    if (pg_event.machine != 0) {
      events().PoolExternalEventNotify(
          QNEventType::PGEvent(pg_id, pg_event.machine, pg_event.event, vdisk_id));
    }
  };

  Topology& tree = topo();
  // Held while the disk pointer is looked up and its status read; the pointer is not used after
  // the unlock below.
  std::shared_lock<std::shared_mutex> lock(tree.rwlock());
  const Disk* disk = tree.GetBucketByDiskIdNotSafe(vdisk_id);
  QNDiskState state = DiskInit;
  const bool known = tree.links() != nullptr && tree.links()->FindDiskState(vdisk_id, &state);
  VdiskCondition condition = VdiskCondition::kInService;
  // Checked before maintenance and link state, so an out disk counts as dead even if its links
  // still report it up.
  if (disk == nullptr || !known || disk->status == kDiskOut) {
    condition = VdiskCondition::kGone;
  } else if (disk->status == kDiskMaintain) {
    condition = VdiskCondition::kMaintain;
  }

  // Gone and maintenance queue their events under the topology's lock (lock
  // order: topology, then the event queue).
  if (condition == VdiskCondition::kGone) {
    for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
      if (shards[set] != nullptr) queue(set, kVdiskDead);
    }
    QN_LOG(info) << *pg_info << " vdisk_id(" << vdisk_id << ") dead event.";
    return;
  }
  if (condition == VdiskCondition::kMaintain) {
    QN_LOG(warning) << *pg_info << " vdisk_id(" << vdisk_id << ") is in MAINTAINING status.";
    for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
      // A shard already down gets no second down event.
      if (shards[set] == nullptr || !UpForMaintenance(set, shards[set]->shard_fsm)) continue;
      queue(set, kVdiskDown);
      QN_LOG(warning) << *pg_info << " MAINTAINING status vdisk_id(" << vdisk_id
                      << kMaintainWords[set];
    }
    return;
  }
  // From here on only the copied state and the shard pointers are needed, so in-service events are
  // queued without the topology lock.
  lock.unlock();

  // Stays empty for any other state, such as DiskInit; each set holding the vdisk then logs a
  // discard and queues nothing.
  std::optional<VdiskVerdict> verdict;
  switch (state) {
    case DiskUp: verdict = kVdiskUp; break;
    case DiskDown: verdict = kVdiskDown; break;
    case DiskDead: verdict = kVdiskDead; break;
    default: break;
  }
  for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
    if (shards[set] == nullptr) continue;
    if (!verdict) {
      QN_LOG(info) << *pg_info << " discard vdisk_id(" << vdisk_id << ") "
                   << ConvertDiskState(state) << ".";
      continue;
    }
    queue(set, *verdict);
    QN_LOG(info) << *pg_info << " vdisk_id(" << vdisk_id << kInServiceWords[set][*verdict];
  }
}

}  // namespace dovex::orvo::store::qn
