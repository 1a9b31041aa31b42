// The registry of the pools' chunk distribution maps: per pool id a
// reader-writer lock, the pool's map (PoolCDMap) when it has one, and whether
// a store write of that map, or its removal, is in flight.
//
// The stored record of a pool id ("/qn/cdmap/<id>") is written and removed
// one operation at a time, each over the record's revision as this master
// last learned it: a copy of an older write or removal that reaches the
// store late (sent again by the transport, or a send whose answer was lost)
// finds the record moved on and changes nothing, so it never replaces or
// removes the map of a pool that took the id later. A write over no record
// (a pool's first) goes over the id's chunk-id reserve record instead,
// which it moves (cd_map_record.cc): no copy of it lands once one has, so
// none after the pool it created is deleted.
//
// A stored map of an id the pool list does not hold is not served: start-up
// frees it with its PGs, and removes its record, or keeps it (and its id
// with it) until a pool list this leader writes is stored.
//
// Who runs what: map builds, publications and the synchronous update run on
// the update thread; map queries, the version list and chunk-id allocation
// on RPC worker threads; the completions of map and reserve writes on the
// store client's completion thread; Init and the start-up sweep on the main
// thread before the master serves anything.
//
// Locks: a pool's lock here is taken after that pool's lock in PoolManager
// and before the topology's lock; a pool map's allocation mutex after it. No
// operation holds two pools' locks, and none is called with the same pool's
// lock held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "store/master/quarnel/chunk_distribution_map/built_pool_map.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_allocator.h"
#include "store/master/quarnel/chunk_distribution_map/pool_cd_map.h"
#include "store/master/quarnel/disk/disk_links.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_links.h"
#include "store/master/quarnel/env/rpc_context.h"

namespace store {
class ChunkDistributionMap;
class ChunkDistributionMapResponse;
class DBCDMapInfo;
class PoolInfo;
class VDiskInfo;
}  // namespace store

namespace dovex::orvo::store::qn {

class DiskManager;
class PoolManager;
class TopologyWrapper;

// "/qn/cdmap/" + the pool id in decimal.
std::string CDMapKey(uint8_t pool_id);

class CDMapMgt : public PoolMapPublisher, public CDMapVersionSource {
 public:
  // What start-up hands the registry; the pointers outlive it.
  struct Setup {
    MasterEnv env;                        // update thread, timer, store client
    TopologyWrapper* topology = nullptr;  // null: TopologyWrapper::GetInstance()
    PoolManager* pools = nullptr;         // null: PoolManager::GetInstance()
    DiskManager* disks = nullptr;         // null: DiskManager::GetInstance()
    // Every build from the whole registry and the whole served map, never
    // from the last build (the reference its tests hold it to).
    bool whole_builds = false;
  };
  // (pool id, (map version, pool version)) of each pool that has a map.
  using VersionList = CDMapVersionList;
  // Told the end of a reserve expansion: (pool id, begin, end, written).
  using ExpandCallback = std::function<void(uint8_t, uint32_t, uint32_t, bool)>;

  // The process's registry over MasterEnv::Process(), built on first use.
  static CDMapMgt& GetInstance();

  explicit CDMapMgt(const Setup& setup);
  ~CDMapMgt() override;
  CDMapMgt(const CDMapMgt&) = delete;
  CDMapMgt& operator=(const CDMapMgt&) = delete;

  // At process exit, after the services stopped: frees every pool's map.
  // Store completions that arrive later find the registry gone and touch
  // nothing; one running now is waited for. No lock taken; runs once.
  void Exit();

  // Start-up, before Init (the PG registry may be absent: no PGs, no maps
  // built).
  void SetPGRegistry(PGRegistryLink* pgs) { pgs_ = pgs; }

  // ---- start-up (main thread) ----
  // Loads every map stored under "/qn/cdmap/" with its chunk-id reserves
  // rewritten; false after an error line when a read or write of them in
  // the store fails. A record that is not a map of its key's pool as this
  // master writes it (it does not decode, names another pool or none, has
  // no PG, not every PG at the position of its index, PGs the registry
  // cannot load) or whose reserve record cannot prove which ids are used is
  // refused with an error line: its pool has no map, and its id is held
  // while the record stays.
  bool Init();
  bool LoadPoolCntFromDBSync();
  // Refuses the listed pools' maps cut short (RefuseMapsCutShort), then
  // frees the map and the PGs of every pool id that has a map, or a refused
  // record, but no pool in the pool manager. Their records are kept, by
  // this leader and every later one, their ids held, until an operator
  // removes them or a pool list that holds their pools is stored (logged
  // with those ways out): a pool list missing, older than a map, cut short
  // or written after a creation whose own list write never landed does not
  // tell that a pool is gone, and a map swept is gone for good.
  void CheckAndDeleteNonExistPool();

  // ---- versions ----
  // The pool's version counter, which commands to agents carry: one ahead of
  // the served map while a newer one is being written, and ahead after a
  // write that failed until the next map is installed (no version is handed
  // out twice). Pool id 0 is a failed check.
  uint64_t GetCDMapVerByPoolId(uint8_t pool_id);
  // The version of the map being served; 0 when the pool has none.
  uint64_t GetInstalledCDMapVerByPoolId(uint8_t pool_id);
  // The caller holds the pool's lock exclusively.
  uint64_t IncrementalCDMapVerByPoolId(uint8_t pool_id);
  // Appends (pool id, served map version, pool version) per pool with a map,
  // ascending id. Any thread.
  void ListCDMapVersion(VersionList* out) override;
  // Every served map again with the disks' sessions (CDMapVersionSource).
  void ServeDiskSessions() override;

  // ---- queries ----
  bool GetDBCDMapInfo(uint8_t pool_id, ::store::DBCDMapInfo& out);
  bool GetPoolInfo(uint8_t pool_id, ::store::PoolInfo* out);
  // The pool's whole served map into *response; false (untouched) for pool
  // id 0 or a pool without a map.
  bool GetCDMap(uint64_t client_version, uint8_t pool_id,
                ::store::ChunkDistributionMapResponse* response);
  // The served map as it goes to peers: its version and its serialised
  // bytes, shared, never copied message by message (a pool of 65,536 PGs
  // serves a few MiB per answer). False for a pool without a map.
  // The client's version is not consulted: the caller compares it with the
  // served version.
  struct ServedMap {
    uint64_t version = 0;
    std::shared_ptr<const std::string> bytes;
  };
  bool GetCDMap(uint64_t client_version, uint8_t pool_id, ServedMap* out);
  bool GetServedMap(uint8_t pool_id, ServedMap* out) { return GetCDMap(0, pool_id, out); }
  // The served map's pool description; false for a pool without a map.
  bool GetServedPool(uint8_t pool_id, ::store::PoolInfo* out);
  // The "cdmap dump" report of the pool's served map (DumpServedCDMap);
  // nothing without a map.
  void DumpCDMap(uint8_t pool_id, std::ostream& os);
  // The same as the answer of `ctx`: the served map is taken as it stands
  // (it is never changed, only replaced) and the report is written off the
  // update thread (MasterEnv::answers), so the call may answer later, from
  // another thread; busy when no answer slot is free.
  void DumpCDMap(uint8_t pool_id, std::shared_ptr<RpcContext> ctx);
  // The chunk-id sentries ({pg_id, next id}) of the pool, serialised.
  void SerializeInfoDebug(uint8_t pool_id, std::string* out);

  // ---- chunk ids (RPC worker threads) ----
  // Appends up to `count` ids of the pool to *ids; false for a pool without
  // a map. May start a reserve write.
  bool AllocChunkID(uint8_t pool_id, uint32_t count, std::vector<uint64_t>* ids);
  // New PGs [begin, end) of a pool whose map holds them: every PG restarts
  // at its stored bound with one reserve above it, written before `cb` runs
  // (on the store client's thread; at once with false for a pool without a
  // map; never when the map goes while the write is in flight). Update
  // thread; retried later while the installed map does not hold them yet,
  // another reserve write is in flight or the read fails.
  void ExpandPersistPGChunkSentry(uint8_t pool_id, uint32_t begin, uint32_t end,
                                  ExpandCallback cb);

  // ---- publication (PoolMapPublisher) ----
  void NotifyChangeWithPoolASync(const PoolContext& pool, void* ctx, CDMapPersistCB cb) override;
  void NotifyChangeUnlessRefusedASync(const PoolContext& pool, void* ctx,
                                      CDMapPersistCB cb) override;
  // The pool's context from the pool manager; cb(ctx, false) at once when it
  // has no such pool. Pool id 0 and an empty cb are failed checks.
  void NotifyChangeWithPoolIDASync(uint8_t pool_id, void* ctx, CDMapPersistCB cb);
  // Waits (a bounded while) for a write of the pool's map in flight, then
  // builds (from `pool` with the modifications under way, as PoolToPublish
  // gives them), writes and installs within the call. The registry must hold
  // PGs of the pool. kRefused when the map is not written: the wait ran out, or
  // the store failed or refused the write; the served map stays as it was.
  // A write without an answer is sent once more; when no send is answered
  // stored and one went unanswered, kUnknown: it may still land, and the map
  // as memory holds it once the caller's task ends (the pool from the pool
  // manager) is published again, retried until the store holds it.
  StoreOutcome NotifyChangeInUpdateThreadSync(PoolContext& pool) override;
  StoreOutcome NotifyChangeInUpdateThreadSync(uint8_t pool_id);
  // True also while the store may hold a map of the id that memory no
  // longer serves (its removal on its way or kept, UnserveMap).
  bool HoldsMap(uint8_t pool_id) override;

  // A new pool's map made ahead by its creation (AppendSeedPG, every PG by
  // index) for the first build of its map; dropped when the pool has an
  // installed map. Update thread.
  void SeedFirstBuild(uint8_t pool_id, std::unique_ptr<BuiltPoolMap> seed);

  // ---- room in the store ----
  // "" when the pool's map with `pg_cnt` PGs leaves room in the store for the
  // recovery and migration shards it can gain (at most half of what the store
  // takes), else the refusal naming the map's size and the store's limit.
  // The PGs the registry holds count as they are; the others as new PGs of
  // the pool's shape. Update thread.
  std::string MapRoomRefusal(const PoolContext& pool, uint32_t pg_cnt) override;
  // "" unless the store refused the pool's map as too large since its last
  // written map (or its removal); then the refusal naming the sizes.
  std::string MapTooLargeRefusal(uint8_t pool_id) override;
  // Whether the store refused the pool's map as too large since its last
  // written map.
  bool MapRefusedAsTooLarge(uint8_t pool_id);
  // The largest record the store takes, as configured
  // (`qn_db_max_request_bytes`, which should be etcd's --max-request-bytes).
  uint64_t StoreTakesBytes() const;

  // ---- removal (cd_map_record.cc) ----
  // Frees the pool's map and removes its store record (the reserve record
  // stays): at once, or once the write of the record on its way has ended;
  // the removal is sent again until the store holds no record of the id.
  // Delete takes the pool's lock.
  void Delete(uint8_t pool_id);
  uint64_t UnserveMap(uint8_t pool_id) override;
  void DeleteUnservedMap(uint8_t pool_id, uint64_t removal) override;
  void RemoveStoredMap(uint8_t pool_id, RemovalDone done) override;
  void FreeMemory(uint8_t pool_id);

  // ---- the client map ----
  // The comparison form of `db_cdmap` into `cdmap` (appended), with the
  // vdisk set.
  void DBCDMap2CDMap(const ::store::DBCDMapInfo& db_cdmap, ::store::ChunkDistributionMap& cdmap);
  // Rebuilds the vdisk set from every disk of the topology (roots in table
  // order, each breadth first) and sets the pool's capacity figures from the
  // roots' (the last root's win). Reads the disk manager: update thread, or
  // start-up.
  void GenVdiskSets(::store::ChunkDistributionMap* cdmap);
  // The same vdisk set serialised, without a message per vdisk; the
  // capacity figures go into `cdmap` as above. The last one is handed out
  // again while the tree, its disks and the disk manager's states (and so
  // the sessions) are as they were when it was made. Update thread.
  std::shared_ptr<const std::string> GenVdiskSetBytes(::store::ChunkDistributionMap* cdmap);
  // The disk manager's current session of the vdisk, 0 when it has none.
  // Update thread (the disk table has no lock).
  uint64_t GetVDiskSessionID(uint32_t vdisk_id);

  // For tests: the pool's map, or null (the caller takes the pool's lock
  // when other threads run).
  PoolCDMap* PoolMapForTest(uint8_t pool_id) { return pool_cdmaps_[pool_id].get(); }

 private:
  // The pool's served map for a dump: none without a map, null while the
  // map has never been served.
  std::optional<std::shared_ptr<const std::string>> ServedForDump(uint8_t pool_id);
  enum class BuildOutcome { kUnchanged, kStoredOnly, kNewVersion };
  struct Build {
    BuildOutcome outcome = BuildOutcome::kUnchanged;
    MapInstall record;  // on a new version: the map to install
    std::string value;  // the record's bytes, to be stored
    // The cluster part of the client map (vdisks with their sessions, the
    // roots' capacity) as the build saw it on the update thread; the install
    // that may follow on another thread takes it from here.
    std::shared_ptr<::store::ChunkDistributionMap> cluster;
  };
  // Builds the pool's stored map from `pool` and its PGs, steps the
  // generation of every PG whose outward state changed, and decides the
  // outcome (stepping the version counter for a new version). Only the PGs
  // changed since the last build are made again while that build's map is
  // the one installed (built_).
  Build BuildDBCDMap(const PoolContext& pool);
  // Installs `record` as the pool's current map, creating the pool map when
  // there is none; never installs an older version than the served one.
  // The caller holds the pool's lock exclusively.
  void InstallNotSafe(uint8_t pool_id, const MapInstall& record,
                      const ::store::ChunkDistributionMap& cluster);
  // How a publication takes a store's refusal of its write (no room, too
  // large): written again until taken, or the publication ends with false.
  enum class OnRefusal { kRetry, kEnd };
  void Publish(const PoolContext& pool, void* ctx, CDMapPersistCB cb, OnRefusal on_refusal);
  // Start-up: the pool's stored record (under `key`) is not served, for
  // `why`: logged with what an operator does, its id held while it stays.
  void RefuseRecord(uint8_t pool_id, const std::string& key, const std::string& why);
  // Start-up, once the pool list is loaded: refuses (RefuseRecord, its map
  // and PGs freed) every listed pool's map that holds fewer PGs than the
  // list counts and was written after the list.
  void RefuseMapsCutShort();
  // Frees the map and the PGs of a pool id the pool list does not hold and
  // keeps its stored record, its id held while it stays. Start-up.
  void KeepUnlisted(uint8_t pool_id);
  // The removal's first step, under the pool's lock: frees the pool's map
  // and marks its store record for removal unless `keep_stored` (then
  // DeleteUnservedMap removes it). True when the caller is to send the
  // removal (SendRemoval) once it has released the lock; false when there is
  // nothing to remove, or the write on its way sends it as it ends.
  bool DeleteNotSafe(uint8_t pool_id, bool keep_stored = false);
  // Under the pool's lock: marks its stored record for removal. True when
  // the caller is to send it (SendRemoval, the write flag now held for it);
  // false when the write on its way sends it as it ends.
  bool AskRemovalNotSafe(uint8_t pool_id);
  // The pause before a write or removal of a record of this registry is
  // sent again: `qn_db_try_ms`, as the timer takes a configured period.
  static uint32_t RetryPauseMs();
  // The id's chunk-id reserve record as a first write of the id's map last
  // learned it (revision 0: none), which that write goes over and puts back.
  struct ReserveSeen {
    int64_t revision = 0;
    std::string value;
  };
  // The pool's stored record as the next write of it carries it: `value`
  // put, or (null) the record removed, over the revision last learned; a
  // put over no record goes over the id's reserve record and puts it back
  // (*over_reserve then tells it as sent).
  RecordWrite MapRecordWrite(uint8_t pool_id, const std::string* value,
                             std::optional<ReserveSeen>* over_reserve = nullptr);
  // What one send of `write` came to; the revision it tells is learned.
  // kStored also when the guard failed over what the write puts there (an
  // earlier send of it landed); kWrittenOver when it failed over something
  // else: sent again, it goes over the revision found. kReserveMoved when
  // the reserve record a first write goes over moved: sent again, it goes
  // over the reserve as found.
  enum class MapAnswer { kStored, kWrittenOver, kReserveMoved, kUnanswered, kRefused };
  MapAnswer TakeMapAnswer(uint8_t pool_id, const std::string* value,
                          const std::optional<ReserveSeen>& over_reserve,
                          const RecordWriteResult& result);
  // The warning of a write whose record someone else wrote (said when it
  // does not parse as a map).
  static void LogWrittenOver(uint8_t pool_id, const RecordWriteResult& result);
  // Writes `value` within the call: an unanswered send is sent once more
  // (the second answer tells whether the first landed), a send over a
  // record moved under it once more over the record found. kUnknown when
  // no send was answered stored and one may still land.
  StoreOutcome WriteMapSync(uint8_t pool_id, const std::string& value, std::string* error);
  // Sends the removal of the pool's stored record (the write flag held for
  // it); again until the store holds no record: at once the first time it
  // finds the record moved, else after `qn_db_try_ms` (a deposed leader
  // stops). The waiters hear the first end: removed, refused (the record
  // moved again included), or unanswered.
  void SendRemoval(uint8_t pool_id);
  void RemovalAnswered(uint8_t pool_id, const RecordWriteResult& result);
  void PublishTask(const PoolContext& pool, void* ctx, CDMapPersistCB cb, OnRefusal on_refusal);
  // Writes a reserve extension over the record at `guard` (its revision as
  // the pool's map last learned it).
  void StartReserveExtension(uint8_t pool_id, uint64_t serial, uint32_t stride,
                             std::unique_ptr<::store::PoolChunkIDSentry> record, int64_t guard);
  // The write or removal of the pool's record on its way has ended: the
  // record's removal goes next when it is asked, else the oldest publication
  // waiting.
  void ClearSyncing(uint8_t pool_id);
  // The map write of a publication, and what its completion makes of a
  // failure: a transient one is written again after `qn_db_try_ms`, a record
  // too large is given up (the served map stays), so is one the store has no
  // room for when the publication says so, a deposed leader stops.
  struct MapWrite;
  void StartMapWrite(std::shared_ptr<MapWrite> write);
  void MapWriteAnswered(const std::shared_ptr<MapWrite>& write,
                        const std::optional<ReserveSeen>& over_reserve,
                        const RecordWriteResult& result);
  void MapWriteFailed(std::shared_ptr<MapWrite> write, const std::string& error);
  // The store refused the pool's map of `bytes` as too large: the pool's
  // first refusal since its last written map is logged at error.
  void NoteTooLarge(uint8_t pool_id, size_t bytes, const std::string& error);
  void NoteWritten(uint8_t pool_id);
  bool Post(std::function<void()> task);
  // A store completion holds the result for as long as it runs; null (and
  // logged) once Exit has begun.
  static std::shared_ptr<void> Enter(const std::weak_ptr<void>& alive);
  PoolManager& pools();
  TopologyWrapper& topology();
  // The roots' capacity figures into `cdmap`'s pool and each disk of the
  // topology, in vdisk-set order, to `add` (GenVdiskSets).
  void WalkVdisks(::store::ChunkDistributionMap* cdmap,
                  const std::function<void(::store::VDiskInfo&)>& add);
  PoolCDMap::VdiskSetFiller VdiskFiller();
  DiskManager& disks();
  int64_t ReserveCnt() const;

  MasterEnv env_;
  TopologyWrapper* topology_;  // not owned
  PoolManager* pools_;         // not owned
  DiskManager* disks_;         // not owned
  PGRegistryLink* pgs_ = nullptr;  // not owned

  std::array<std::shared_mutex, 256> pool_locks_;
  std::array<std::unique_ptr<PoolCDMap>, 256> pool_cdmaps_;
  // A store write of the pool's map, or its removal, is in flight (under
  // the pool's lock).
  std::array<bool, 256> is_db_syncing_{};
  // The revision of the pool's stored record as this master last learned
  // it, 0 when the store holds none: every write and removal of the record
  // goes over it (under the pool's lock).
  std::array<int64_t, 256> stored_revision_{};
  // The pool's stored record is to be removed (sent once nothing else of it
  // is on its way, and again until the store holds none), and who waits for
  // the removal's end (under the pool's lock).
  std::array<bool, 256> remove_record_{};
  std::array<std::vector<RemovalDone>, 256> removal_waiters_;
  // The removal on its way was sent again at once over a record that moved
  // under it; until it ends, a move again waits the retry pause (under the
  // pool's lock).
  std::array<bool, 256> removal_resent_{};
  // The reserve record as first writes learned it (under the pool's lock).
  std::array<ReserveSeen, 256> reserve_seen_{};
  // The id's stored record was refused at start-up (it is not a map of its
  // pool); stored_revision_ holds its revision (main thread, then under the
  // pool's lock).
  std::array<bool, 256> refused_record_{};
  // ... and the store refused it for lack of room: it is written again until
  // taken, so a publication that ends on a full store does not wait behind
  // it (under the pool's lock).
  std::array<bool, 256> write_lacks_room_{};
  // The pool's map is no longer served but its stored record is kept
  // (UnserveMap): a write in flight that lands leaves it (under the pool's
  // lock).
  std::array<bool, 256> stored_map_kept_{};
  // How often the pool's map was removed (under the pool's lock): a write
  // completion started before a removal never installs its map.
  std::array<uint64_t, 256> removals_{};
  // Signalled whenever a pool's write-in-flight flag clears.
  std::condition_variable_any syncing_cleared_;
  // A publication that found the pool's write in flight: started again when
  // that write has landed (the oldest waiting first), or after qn_db_try_ms
  // should nothing start it sooner; once, whichever comes first.
  struct WaitingPublication {
    std::shared_ptr<std::atomic<bool>> taken;  // set by the one that starts it
    std::function<void()> start;
  };
  // Per pool, oldest first (under the pool's lock).
  std::array<std::deque<WaitingPublication>, 256> waiting_publications_;
  // Per pool: the size of the map the store refused as too large since the
  // pool's last written map or its removal, 0 for none (under the pool's
  // lock).
  std::array<uint64_t, 256> refused_bytes_{};
  // Per pool, the last build (update thread only).
  std::array<std::unique_ptr<BuiltPoolMap>, 256> built_;
  // Per pool: a synchronous write of its map went unanswered and may land;
  // cleared by the next write stored. The next build is written even when it
  // matches the installed map, so that the store ends with what memory holds.
  std::array<std::atomic<bool>, 256> stored_map_unknown_{};
  // The last vdisk set serialised and what it was made from (update thread
  // only): the tree, its version and disk changes, the disk manager's state
  // changes.
  struct VdiskSetSource {
    std::weak_ptr<const void> tree;
    uint64_t version = 0;
    uint64_t disk_changes = 0;
    uint64_t states = 0;
  };
  VdiskSetSource vdisk_set_source_;
  std::shared_ptr<const std::string> vdisk_set_;
  const bool whole_builds_;
  // Held weakly by every store completion, strongly while one runs; Exit
  // drops the registry's own hold and waits on `gone_` for the others.
  std::shared_ptr<void> alive_;
  std::future<void> gone_;
};

}  // namespace dovex::orvo::store::qn
