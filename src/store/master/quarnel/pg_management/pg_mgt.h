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
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/master/quarnel/disk/disk_links.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/pg_management/copy_waits.h"
#include "store/master/quarnel/pg_management/changed_pgs.h"
#include "store/master/quarnel/pg_management/pg_command_layer.h"
#include "store/master/quarnel/pg_management/pg_type.h"
#include "store/master/quarnel/pg_management/qn_event.h"
#include "store/master/quarnel/pg_management/update_thread_rule.h"
#include "store/master/quarnel/pg_management/vdisk_pg_index.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/placement/pool_pg_index.h"
#include "store/master/quarnel/pool/pool_links.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace store {
class DBCDMapInfo;
}  // namespace store

namespace dovex::orvo::store::qn {

class CDMapMgt;
class PGDistPolicyEngine;
class PoolEventCollect;
class PoolManager;
class RecoveryThrottle;
class Topology;
struct PoolContext;
struct StrategyInfo;

// The completion of a chunk-id reserve extension started by a PG creation:
// logs the outcome (PGMgt::WriteNewPGReserves writes a failed one again).
void ExpandPGsCb(uint8_t pool_id, uint32_t begin, uint32_t end, bool ok);

class PGMgt;
// The registry that holds the PG; null for a record outside any registry.
PGMgt* RegistryOfPG(const PGInfo& pg);

// The strategy of level 1 of the pool's policy; null when the pool's policy
// has no level 1.
const StrategyInfo* PoolLevel1Strategy(const PoolContext& pool);

// Whether the PG has enough usable shards for the next step of a recovery or
// migration: the distinct positions held by an init shard in ISS_UPED or
// ISS_UPSL or a recovery shard in RSS_UPRD (one position counts once), at
// least the min_authority_size of level 1 of the pool's policy. False when
// the pool is gone (null) or has no level-1 strategy (an error line). A
// counted shard whose position is not below the init set's size is a failed
// check.
bool AreInitShardsEnough(const PGInfo* pg, const PoolContext* pool);
// The same with the pool's record from the pool manager of the PG's
// registry (the process's for a PG outside any registry).
bool AreInitShardsEnough(PGInfo* pg);

// The registry as pools, maps, the disk manager, the topology and placement
// reach it (start-up registers it with each).
class PGMgt : public PGRecordOwner,
              public VdiskEventSink,
              public DiskPGLayer,
              public PoolPgIndex,
              public PGRegistryLink {
 public:
  // PG id -> the pool's PG (owned by the registry).
  using PGMap = std::unordered_map<uint32_t, std::unique_ptr<PGInfo>>;

  struct Setup {
    MasterEnv env;  // update thread, timer, store client; they outlive the registry
    // The tree (with the disk manager's states in its links); null: the
    // process's (TopologyWrapper::GetInstance().GetTopo(), once started).
    std::shared_ptr<Topology> topology;
    CDMapMgt* maps = nullptr;             // null: CDMapMgt::GetInstance()
    PoolManager* pools = nullptr;         // null: PoolManager::GetInstance()
    // What placement engines are built on; empty: PlacementEnv::Process().
    // An env without a PG index gets this registry's.
    std::optional<PlacementEnv> placement;
    // PGs placed per update-thread task by the asynchronous creation; 0: all
    // in one task.
    uint32_t creation_slice_pgs = 256;
  };

  // The process's registry over MasterEnv::Process(), built on first use.
  static PGMgt& GetInstance();

  explicit PGMgt(const Setup& setup);
  // Clear.
  ~PGMgt() override;
  PGMgt(const PGMgt&) = delete;
  PGMgt& operator=(const PGMgt&) = delete;

  // Start-up, before Init: the command layer (without one no PG command is
  // started).
  void SetCommandLayer(PGCommandLayer* commands) { commands_ = commands; }
  // The event queue of this registry (not owned; outlives it); without one,
  // PoolEventCollect::GetInstance(). Before the registry is used.
  void SetEventQueue(PoolEventCollect* events) { events_ = events; }
  // Start-up, before the first event cycle: the recovery bandwidth account
  // (not owned; outlives the registry). Without one every recovery,
  // back-fill and migration is refused its bandwidth.
  void SetRecoveryThrottle(RecoveryThrottle* throttle) { throttle_ = throttle; }

  // ---- the neighbours, as the PG machines' actions reach them ----
  PoolEventCollect& events();
  Topology& topo();
  PoolManager& pools();
  // Null: none registered.
  PGCommandLayer* commands() const { return commands_; }
  RecoveryThrottle* recovery_throttle() const { return throttle_; }
  // The data copies waiting to be tried again.
  CopyWaits& copy_waits() { return copy_waits_; }
  // What placement engines of this registry are built on.
  PlacementEnv placement_env();
  // Submits `task` to the update thread; a refusal is logged by the pool.
  void Post(std::function<void()> task);
  // A placement engine on the pool's root and policy for the action now
  // running: inside a batch's actions (one update-thread task) one engine per
  // pool serves every action of the batch, within one placement batch, so
  // the view of the root is built once; it is dropped after the batch's last
  // action. A shard an action removes meanwhile still weighs on its disk
  // until then (a weight: excluded disks stay excluded). Outside a batch's actions a new engine is made per call and kept
  // until the next call. Null when the pool's policy has no strategy
  // (pg_batch_placement.cc).
  PGDistPolicyEngine* BatchPlacementEngine(const PoolContext& pool);

  // ---- start-up (main thread, pg_load.cc) ----
  // Empties the event queues, starts the command layer and loads every
  // pool's PGs from the maps the map manager holds. Always true. Until
  // DoActionAfterInit the registry may be touched from the start-up thread
  // as well as the update thread.
  bool Init();
  // Why a stored map's PGs cannot be loaded (the first PG of another pool,
  // without its machines' states, or with a machine or shard state beyond
  // its machine); "" when they can. The map manager refuses such a map.
  std::string StoredPGsRefusal(uint8_t pool_id, const ::store::DBCDMapInfo& map) override;
  // Creates the pool's PGs from its stored map and indexes their shards. A
  // PG listed twice, or a vdisk listed twice in one set, keeps its first
  // entry (a warning); a PG StoredPGsRefusal names is left out (an error).
  void LoadFromCDMap(uint8_t pool_id, const ::store::DBCDMapInfo& db_cdmap);

  // ---- PG records ----
  // A new, empty PG record of this registry (not yet registered).
  std::unique_ptr<PGInfo> NewPGInfo() { return std::make_unique<PGInfo>(this); }
  // Registers the PG under its id in its pool's map; false (the record is
  // handed back in *pg) when the pool's map already holds the id.
  bool InsertPG(std::unique_ptr<PGInfo>* pg);

  // ---- lookups ----
  // Null when the PG's pool has no such PG. The PG handed out counts as
  // changed for the next build of its pool's map, and so does every PG of a
  // pool walked or replaced below: a PG is changed only through a pointer
  // taken from the registry within the same update-thread task.
  PGInfo* GetPGInfoByPGId(uint32_t pg_id) const;
  // The PG's shard on the vdisk (init set first, then recovery, migration);
  // null when the PG is absent or has none there.
  ShardInfo* GetShardInfoById(uint32_t pg_id, uint32_t vdisk_id) const;
  // The pool's PGs, to read and iterate. Pool 0 is a failed check.
  const PGMap& GetAllPGsByPoolId(uint8_t pool_id) const;
  // Puts `pgs` in place of the pool's map and hands the old map back, so
  // that its records outlive the call. Pool 0 is a failed check.
  PGMap SetAllPGsByPoolId(uint8_t pool_id, PGMap pgs);
  uint64_t GetCurAvailPGCnt(uint8_t pool_id) override;

  // ---- the stored form and the PG dump (pg_stored_form.cc) ----
  bool GetDBPGInfo(uint32_t pg_id, ::store::DBPGInfo* out) override;
  // The stored form of `pg`, registered or not.
  static void GetDBPGInfo(const PGInfo& pg, ::store::DBPGInfo* out);
  bool StoredFormEquals(uint32_t pg_id, const ::store::DBPGInfo& stored) override;
  bool TakeChangedPGs(uint8_t pool_id, std::vector<uint32_t>* indexes) override;
  uint64_t IncreasePGGen(uint32_t pg_id) override;
  bool DumpPG(uint32_t pg_id, PGDump* out) override;
  bool PrintPGLine(uint32_t pg_id, std::ostream& os) override;

  // ---- creation (pg_create.cc, pg_create_slices.cc) ----
  // Creates the PGs of indexes [begin, end) of the pool with their shards
  // placed, registers them and publishes the pool's map; `cb` runs once with
  // whether the map was persisted: at once (false) when nothing could be
  // created, else from an update-thread task after the publication, which
  // also starts the new PGs' chunk-id reserves (only after a successful
  // publication). The PGs are placed creation_slice_pgs per update-thread
  // task, on a snapshot of the root taken by the first, and enter the
  // registry all at once after the last; meanwhile nothing of them is
  // visible and the vdisk analysis waits. A structural change of the
  // topology or changed placement options between tasks start the placement
  // again. Returns false when the PGs were not created (`cb` has run), true
  // when they were or are being created. One creation at a time; a PG id
  // the registry holds already refuses the creation (a log line, `cb` with
  // false, nothing changed).
  bool ExpandPGsByPoolId(PoolContext& pool, uint32_t begin, uint32_t end, void* ctx,
                         CDMapPersistCB cb) override;
  // The same within the call: the map is written before it returns.
  // kStored when every PG was placed and the map stored; kRefused, no PG
  // added, when a PG id is taken, the map would leave the store no room to
  // grow (MapRoomRefusal), a PG cannot be placed or the map is not written;
  // kUnknown when the map's write went unanswered: the PGs stay, the map is
  // written again from memory and the reserves follow once it is installed.
  StoreOutcome ExpandPGsByPoolId(PoolContext& pool, uint32_t begin, uint32_t end) override;
  // Writes the chunk-id reserves of the new PGs [begin, end), again every
  // `qn_db_try_ms` until they land (logged once) while the pool's map
  // exists.
  void WriteNewPGReserves(uint8_t pool_id, uint32_t begin, uint32_t end, bool told = false);
  // Takes the pool's PGs of indexes [begin, end) out of the registry.
  void RemovePGs(uint8_t pool_id, uint32_t begin, uint32_t end);
  // Places `count` init shards of the PG (positions 0..count-1) away from
  // its present init shards; false, the PG unchanged, when the engine finds
  // fewer vdisks.
  bool PGSelectVDiskInPos(uint32_t count, PGInfo* pg, PGDistPolicyEngine* engine);
  // The same without entering them in the vdisk index: their vdisks, by
  // position, into *chosen.
  bool PGChooseVDisksInPos(uint32_t count, PGInfo* pg, PGDistPolicyEngine* engine,
                           std::vector<uint32_t>* chosen);
  // A pool's PGs are being created over several tasks.
  bool creating_pgs() const { return creation_ != nullptr; }

  // ---- release ----
  // Frees every PG of the pool; the vdisk index forgets them.
  void FreePGsMemoryByPoolId(uint8_t pool_id) override;
  // Frees the pool's PGs, then removes its map (memory and store record).
  void DeletePGsByPoolId(uint8_t pool_id) override;
  // Frees everything and empties every list (the copies waiting too);
  // running_event_ false.
  void Clear();

  // ---- vdisk-to-PG index ----
  void InsertVDiskIDPGID(uint32_t vdisk_id, uint32_t pg_id);
  void DeletePGIDFromVDiskID(uint32_t vdisk_id, uint32_t pg_id) override;
  // Null when the vdisk carries no PG.
  const std::vector<uint32_t>* GetPGIdsByVDiskID(uint32_t vdisk_id) override;
  std::vector<uint32_t> VdisksWithShards() override;
  // Append to `out` (not cleared): every PG id of the vdisk's list, in list
  // order; only those of the pool; the vdisks of a registered PG's init set,
  // ascending (an unregistered PG is a failed check).
  void GetPgidVecByVdiskId(uint32_t vdisk_id, std::vector<uint32_t>& out) const;
  void GetOnePoolPgidVecByVdiskId(uint32_t vdisk_id, uint8_t pool_id,
                                  std::vector<uint32_t>& out) const override;
  const ShardChangeLog& changes() const override { return vdisk_pgids_map_.changes(); }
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
  // Runs the read-write action of a PG stored without it
  // (ReadWriteActionPending), then queues the dead events of shards on
  // vdisks the disk manager does not know, then the events that resume the
  // recovery and migration machines.
  void PGReboot(uint32_t pg_id);
  // Starts the vdisk analysis of every vdisk of a PG that the disk manager
  // holds down or dead, or up while a shard of it is down.
  void AnalyseVdisksDownOrDead();

  // ---- admin PG migration (pg_migrate.cc) ----
  // Checks every (source, destination) pair, then that no fault domain of
  // the pool's policy would hold more of the PG's shards than the policy
  // puts there, then adds one migration shard per pair and queues ME_STAT.
  // False, with why in *message and nothing changed, when a check fails.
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
  CDMapMgt& maps();
  // The PG without counting it as changed: for the registry's own reads.
  PGInfo* FindPG(uint32_t pg_id) const;
  // Whether a PG's shard on the vdisk is down (waits for its vdisk).
  bool HoldsShardDown(uint32_t vdisk) const;
  // Creates the PGs [begin, end) and registers them: false (nothing created)
  // on a bad range, a PG id taken or a placement failure.
  bool CreatePGs(PoolContext& pool, uint32_t begin, uint32_t end);
  // Whether the registry holds a PG of the pool with an index in
  // [begin, end): logged as the refusal of a creation of them.
  bool PGIdsTaken(uint8_t pool_id, uint32_t begin, uint32_t end) const;
  // A new PG of the pool at `index`, without shards, generation and epoch 1.
  std::unique_ptr<PGInfo> NewPoolPGInfo(const PoolContext& pool, uint32_t index);
  // The asynchronous creation in progress (pg_create_slices.cc).
  struct Creation;
  void StartCreationPlacement(Creation& creation);
  // Places the next slice of the creation's PGs; after the last, registers
  // them and publishes the map. False when the creation failed (its
  // callback has run) or was dropped.
  bool RunCreationSlice(const std::shared_ptr<Creation>& creation);
  void InstallCreation(Creation& creation);
  // Frees the creation in progress, if any, with the PGs it placed.
  void DropCreation();
  // Continuations of the event cycle.
  using PoolSet = std::set<uint8_t>;
  using Batch = std::vector<QNEventType>;
  void AfterFirstPublication(uint8_t pool_id, std::shared_ptr<PoolSet> changed,
                             std::shared_ptr<PoolSet> republish,
                             std::shared_ptr<const Batch> batch);
  void AfterSecondPublication(uint8_t pool_id, std::shared_ptr<PoolSet> republish);
  // Arms the analysis `msec` from now; its task counts the timer down.
  void ArmAnalysis(uint32_t msec, bool redo);
  // The configured batch size, 0 taken as 1 (logged).
  uint32_t BatchSize(const char* what) const;

  MasterEnv env_;
  std::shared_ptr<Topology> topology_;  // null: the process's
  PoolEventCollect* events_ = nullptr;  // not owned; null: PoolEventCollect::GetInstance()
  CDMapMgt* maps_;             // not owned; null: CDMapMgt::GetInstance()
  PoolManager* pools_;         // not owned; null: PoolManager::GetInstance()
  std::optional<PlacementEnv> placement_;
  PGCommandLayer* commands_ = nullptr;  // not owned
  RecoveryThrottle* throttle_ = nullptr;  // not owned
  CopyWaits copy_waits_{this};
  struct BatchPlacement;
  // Engines of BatchPlacementEngine by pool; emptied after each batch's actions.
  std::map<uint8_t, std::shared_ptr<BatchPlacement>> batch_placement_;
  bool running_batch_actions_ = false;  // the actions of a batch are running
  UpdateThreadRule thread_rule_;

  std::array<PGMap, 256> pgid_pginfo_map_;  // by pool id; pool 0 stays empty
  // By pool id: the PGs handed out since the pool's map was last built.
  mutable std::array<ChangedPGs, 256> changed_;
  VDiskPGIndex vdisk_pgids_map_;
  // Vdisk events not yet taken by the analysis, and the batch it works on:
  // vdisk id -> number of events.
  std::unordered_map<uint32_t, uint32_t> vdisk_event_map_;
  std::unordered_map<uint32_t, uint32_t> handling_vdisk_event_map_;
  std::deque<uint32_t> init_traversal_pgids_;  // PGs still to restart after start-up
  uint32_t analysis_timer_cnt_ = 0;            // armed analysis timers, 0 or 1
  bool running_event_ = false;  // an event cycle or a PG creation is under way
  const uint32_t creation_slice_pgs_;
  std::shared_ptr<Creation> creation_;  // null: none; Clear drops it
};

}  // namespace dovex::orvo::store::qn
