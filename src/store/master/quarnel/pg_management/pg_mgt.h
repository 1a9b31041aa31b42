// The PG registry: every PG (PGInfo, with its shards) of every pool, keyed by
// PG id, and the state the PG event machinery shares: the vdisk-to-PG index,
// the vdisk events waiting for analysis, the PGs still to restart after
// start-up, and the flags of the event cycle.
//
// Everything here belongs to the update thread (update_thread_rule.h): no
// lock guards it. Other threads reach it through update-thread tasks that
// look PGs up again by id (the three command-result operations are such
// hand-overs), and events reach its machines through the pool event queue.
//
// The event cycle (pg_event_cycle.cc): a batch of internal events moves the
// machines; the maps of the pools whose PGs took PG events are published;
// when every publication has completed, the action of the current state of
// every machine the batch named runs, the same maps are published again,
// and after qn_pg_resched_interval_msec the next cycle takes the events the
// actions raised. External events join at the queue's check.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/master/quarnel/disk/disk_links.h"
#include "store/master/quarnel/master_env.h"
#include "store/master/quarnel/pg_management/pg_type.h"
#include "store/master/quarnel/pg_management/qn_event.h"
#include "store/master/quarnel/pg_management/update_thread_rule.h"
#include "store/master/quarnel/pg_management/vdisk_pg_index.h"
#include "store/master/quarnel/placement/pool_pg_index.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {

class PoolEventCollect;
class Topology;

// The PG command layer, as the registry's start-up uses it.
class PGCommandLayer {
 public:
  virtual ~PGCommandLayer() = default;
  // Starts the layer (its thread and its traversal); true also when started.
  virtual bool Init() = 0;
};

class PGMgt : public PGRecordOwner,
              public VdiskEventSink,
              public DiskPGLayer,
              public PoolPgIndex {
 public:
  // PG id -> the pool's PG (owned by the registry).
  using PGMap = std::unordered_map<uint32_t, std::unique_ptr<PGInfo>>;

  struct Setup {
    MasterEnv env;  // update thread, timer, store client; they outlive the registry
    // The tree (with the disk manager's states in its links); null: the
    // process's (TopologyWrapper::GetInstance().GetTopo(), once started).
    std::shared_ptr<Topology> topology;
    PoolEventCollect* events = nullptr;   // null: PoolEventCollect::GetInstance()
  };

  // The process's registry over MasterEnv::Process(), built on first use.
  static PGMgt& GetInstance();

  explicit PGMgt(const Setup& setup);
  // Clear.
  ~PGMgt() override;
  PGMgt(const PGMgt&) = delete;
  PGMgt& operator=(const PGMgt&) = delete;

  // Start-up, before Init: the command layer (without one no PG command is
  // started) and where map versions come from (without it no pool has a map
  // version and copies of PGs cannot be taken).
  void SetCommandLayer(PGCommandLayer* commands) { commands_ = commands; }
  void SetCDMapVersionLookup(std::function<uint64_t(uint8_t pool_id)> lookup) {
    cdmap_versions_ = std::move(lookup);
  }

  // ---- PG records ----
  // A new, empty PG record of this registry (not yet registered).
  std::unique_ptr<PGInfo> NewPGInfo() { return std::make_unique<PGInfo>(this); }
  // Registers the PG under its id in its pool's map; false (the record is
  // handed back in *pg) when the pool's map already holds the id.
  bool InsertPG(std::unique_ptr<PGInfo>* pg);

  // ---- lookups ----
  // Null when the PG's pool has no such PG.
  PGInfo* GetPGInfoByPGId(uint32_t pg_id) const;
  // The PG's shard on the vdisk (init set first, then recovery, migration);
  // null when the PG is absent or has none there.
  ShardInfo* GetShardInfoById(uint32_t pg_id, uint32_t vdisk_id) const;
  // The pool's PGs, to read and iterate. Pool 0 is a failed check.
  const PGMap& GetAllPGsByPoolId(uint8_t pool_id) const;
  uint64_t GetCurAvailPGCnt(uint8_t pool_id) const;

  // ---- release ----
  // Frees every PG of the pool; the vdisk index forgets them.
  void FreePGsMemoryByPoolId(uint8_t pool_id);
  // Frees everything and empties every list; running_event_ false.
  void Clear();

  // ---- vdisk-to-PG index ----
  void InsertVDiskIDPGID(uint32_t vdisk_id, uint32_t pg_id);
  void DeletePGIDFromVDiskID(uint32_t vdisk_id, uint32_t pg_id) override;
  // Null when the vdisk carries no PG.
  const std::vector<uint32_t>* GetPGIdsByVDiskID(uint32_t vdisk_id) override;
  // Append to `out` (not cleared): every PG id of the vdisk's list, in list
  // order; only those of the pool; the vdisks of a registered PG's init set,
  // ascending (an unregistered PG is a failed check).
  void GetPgidVecByVdiskId(uint32_t vdisk_id, std::vector<uint32_t>& out) const;
  void GetOnePoolPgidVecByVdiskId(uint32_t vdisk_id, uint8_t pool_id,
                                  std::vector<uint32_t>& out) const override;
  void GetInitSetByPgid(uint32_t pg_id, std::vector<uint32_t>& out) const;
  // The table of PG counts per vdisk.
  void GetPgCountOfDisk(std::ostream& os) const;

  // ---- PGRecordOwner ----
  uint64_t GetCDMapVerByPoolId(uint8_t pool_id) override;

  // ---- vdisk events (pg_vdisk_events.cc) ----
  // Records the vdisk for the analysis and, when none is scheduled, arms it
  // qn_pg_check_vdisk_interval_ms later. The kind of event is only logged:
  // the analysis reads each vdisk's condition when it runs.
  void NotifyVdiskEvent(int32_t event, uint32_t vdisk_id) override;
  // Takes one recorded vdisk and queues the PG and shard events of every PG
  // on it; goes on with the next vdisk in a task of its own. Waits (retrying
  // every qn_pg_resched_interval_msec) while internal events are queued or
  // the start-up restart is not through.
  void TopologyAnalysis();
  // Queues the events of one PG for the vdisk's present condition (gone,
  // maintenance, or its disk state).
  void TopologyAnalysisPGEvent(uint32_t pg_id, uint32_t vdisk_id);

  // ---- restart after start-up (pg_reboot.cc) ----
  // Lists every PG and starts the restart in batches of
  // qn_max_handling_pg_cnt (0 is taken as 1).
  void DoActionAfterInit() override;
  void TraversalAllPg();
  // Queues the dead events of shards on vdisks the disk manager does not
  // know, then the events that resume the recovery and migration machines.
  void PGReboot(uint32_t pg_id);

  // ---- admin PG migration (pg_migrate.cc) ----
  // Checks every (source, destination) pair, then adds one migration shard
  // per pair and queues ME_STAT. False, with why in *message and nothing
  // changed, when a check fails.
  bool MigratePG(uint32_t pg_id, uint32_t from_vdisk, uint32_t to_vdisk, std::string& message);
  bool MigratePGMultipleDisks(uint32_t pg_id, const std::map<uint32_t, uint32_t>& src_dst_disks_map,
                              std::string& message);

  // ---- command results (pg_command_results.cc; any thread) ----
  // Each posts a task that looks the PG up again: the command record goes
  // into the slot of its kind; the chunk ids are taken, never lowered, only
  // while the PG's pool version equals the given one.
  void UpdatePGComandInfoInUpdate(uint32_t pg_id, const PGCommandInfo& info);
  void SetPGSealedChunkIdAsync(uint64_t pool_ver, uint32_t pg_id, uint64_t chunk_id);
  void SetShardMaxChunkIdAsync(uint64_t pool_ver, uint32_t pg_id, uint32_t vdisk_id,
                               uint64_t chunk_id);

  // ---- event cycle (pg_event_cycle.cc) ----
  // The queue's check (timer thread): hands FsmRunExternalEvent to the
  // update thread.
  void EventTimerTrigger();
  // Admits external events and runs a cycle, unless internal events wait
  // while no cycle runs.
  void FsmRunExternalEvent();
  // One cycle.
  void FsmRunImmediateEvent();
  // Runs one event through its machine; the event's pool id, or 0 for a
  // shard event whose vdisk has no shard in the named set.
  uint8_t InternalEventFsmRun(QNEventType& event);
  // Runs the action of the current state of the machine the event names.
  void IntenalEventFsmAction(QNEventType& event);
  void ShardFsmExecAction(uint32_t pg_id, uint32_t vdisk_id);
  void ShardFsmExecAction(PGInfo* pg, uint32_t vdisk_id);
  // Runs the recovery machine's action of a registered PG.
  void PGIDFsmExecAction(uint32_t pg_id);

  bool running_event() const { return running_event_; }
  size_t init_traversal_left() const { return init_traversal_pgids_.size(); }
  size_t vdisk_events_waiting() const { return vdisk_event_map_.size(); }

 private:
  PoolEventCollect& events();
  Topology& topo();
  // Submits `task` to the update thread; a refusal is logged by the pool.
  void Post(std::function<void()> task);
  // Arms the analysis `msec` from now; its task counts the timer down.
  void ArmAnalysis(uint32_t msec, bool redo);
  // The configured batch size, 0 taken as 1 (logged).
  uint32_t BatchSize(const char* what) const;

  MasterEnv env_;
  std::shared_ptr<Topology> topology_;  // null: the process's
  PoolEventCollect* events_;   // not owned; null: PoolEventCollect::GetInstance()
  PGCommandLayer* commands_ = nullptr;  // not owned
  UpdateThreadRule thread_rule_;
  std::function<uint64_t(uint8_t)> cdmap_versions_;

  std::array<PGMap, 256> pgid_pginfo_map_;  // by pool id; pool 0 stays empty
  VDiskPGIndex vdisk_pgids_map_;
  // Vdisk events not yet taken by the analysis, and the batch it works on:
  // vdisk id -> number of events.
  std::unordered_map<uint32_t, uint32_t> vdisk_event_map_;
  std::unordered_map<uint32_t, uint32_t> handling_vdisk_event_map_;
  std::deque<uint32_t> init_traversal_pgids_;  // PGs still to restart after start-up
  uint32_t analysis_timer_cnt_ = 0;            // armed analysis timers, 0 or 1
  bool running_event_ = false;  // an event cycle or a PG creation is under way
};

}  // namespace dovex::orvo::store::qn
