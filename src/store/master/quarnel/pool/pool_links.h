// What pools use of the two subsystems built on top of them: the chunk
// distribution map manager (CDMapMgt) and the PG registry (PGMgt). Both call
// into pools directly; pools reach them only through these interfaces, which
// start-up registers before requests are served (PoolManager::SetLinks,
// CDMapMgt::SetPGRegistry) and which stay registered for the life of the
// process. Without a registered PG registry a pool gets no PGs: its creation
// answers "create pg failed".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "store/master/common/record_write.h"

namespace store {
class DBCDMapInfo;
class DBPGInfo;
}  // namespace store

namespace dovex::orvo::store::qn {

struct PoolContext;

// How a map publication (and the PG creation that ends in one) reports its
// end: (the caller's context, handed back untouched; true when the pool's map
// was written or had not changed, false when the pool or its PGs are gone or
// the store refused the map as too large).
using CDMapPersistCB = std::function<void(void* ctx, bool success)>;

// How the removal of a deleted pool's map ended: kStored, the store holds no
// map of the id; kRefused, the store refused it (`error`, its text); kUnknown,
// a send of it went unanswered (`error`). Either way but kStored the removal
// goes on until the store holds no map of the id.
using RemovalDone = std::function<void(StoreOutcome outcome, const std::string& error)>;

// The chunk distribution map manager, as pools use it.
class PoolMapPublisher {
 public:
  virtual ~PoolMapPublisher() = default;
  // Rebuilds the pool's map on the update thread and persists it when it
  // changed: from the pool as PoolManager::PoolToPublish has it when the
  // build runs, or from `pool` when the registry does not hold it yet; not at
  // all (false) once another pool holds its id. `cb` runs exactly once (on
  // the update thread, or on the store client's completion thread after a
  // write). Any thread.
  virtual void NotifyChangeWithPoolASync(const PoolContext& pool, void* ctx,
                                         CDMapPersistCB cb) = 0;
  // The same for a change an operator waits for: a write the store refuses
  // (no room, too large) ends the publication with false instead of being
  // written again until the store takes it; the caller answers the refusal
  // and publishes the pool as it was. Any thread.
  virtual void NotifyChangeUnlessRefusedASync(const PoolContext& pool, void* ctx,
                                              CDMapPersistCB cb) = 0;
  // The same within the call, on the update thread: kStored, the new map is
  // persisted and installed; kRefused, the store does not hold it (nothing
  // installed); kUnknown, the write went unanswered and may land: nothing is
  // installed yet, and the map as memory then holds it is written again
  // until the store holds it.
  virtual StoreOutcome NotifyChangeInUpdateThreadSync(PoolContext& pool) = 0;
  // Whether the store may hold a map record of the pool id, or memory a
  // map: a pool's, a deleted pool's whose removal is on its way or waits
  // for its pool list, one kept without its pool, one refused at start-up.
  // No new pool may take that id.
  virtual bool HoldsMap(uint8_t pool_id) = 0;
  // "" when the pool's map with `pg_cnt` PGs leaves the store room to grow,
  // else the refusal to answer (it names the map's size and the limit).
  virtual std::string MapRoomRefusal(const PoolContext& pool, uint32_t pg_cnt) = 0;
  // "" unless the store refused the pool's map as too large since it last
  // took it; then the refusal to answer.
  virtual std::string MapTooLargeRefusal(uint8_t pool_id) = 0;
  // A deleted pool whose deletion the store may not hold yet: its map is no
  // longer served, but its stored record stays, so that a leader that finds
  // the pool still listed finds its map too. Returns what names the record
  // for DeleteUnservedMap. Update thread.
  virtual uint64_t UnserveMap(uint8_t pool_id) = 0;
  // Deletes that record, unless the pool id has a map again (or one on its
  // way to the store). Update thread.
  virtual void DeleteUnservedMap(uint8_t pool_id, uint64_t removal) = 0;
  // A deleted pool's map: removes what is left of it (memory and store
  // record) and runs `done` once, on the update thread, with the first end
  // of the removal (RemovalDone). Update thread.
  virtual void RemoveStoredMap(uint8_t pool_id, RemovalDone done) = 0;
};

// One shard of a PG, as the PG dump shows it.
struct PGShardDump {
  uint32_t vdisk_id = 0;
  uint64_t pg_gen = 0;        // the PG generation the shard belongs to
  uint32_t protect_idx = 0;
  uint64_t gen = 0;           // the shard's generation
  uint32_t idx = 0;           // the shard's position in the PG
  std::string state;          // its state's name in its shard machine
  uint64_t max_sealed_chunk = 0;
};

// One command slot of a PG that is in use.
struct PGCommandDump {
  uint32_t src_vdisk_id = 0;
  std::vector<uint32_t> vdisk_set;  // the authority (or check) set, as stored
  uint32_t pg_gen = 0;
  uint64_t cdmap_version = 0;
  int32_t result = 0;
  uint32_t progress = 0;            // percent
};

// The command slots of a PG, in record order.
enum PGCommandSlot : int {
  kSlotRSeal = 0,
  kSlotMSeal,
  kSlotRecover,
  kSlotBackfill,
  kSlotMigration,
  kSlotFSeal,
  kSlotRecoverCheck,
  kSlotMigrationCheck,
  kPGCommandSlotCnt,
};

// One PG, as the PG dump shows it.
struct PGDump {
  std::string text;  // the PG's one-line print (operator<< of PGInfo), no line end
  uint32_t pg_id = 0;
  uint64_t gen = 0;
  uint64_t pool_ver = 0;
  uint64_t max_sealed_chunk = 0;
  // Names of the current states of the read-write, recovery, migration and
  // scrub machines.
  std::string rw_state, recover_state, migration_state, scrub_state;
  // The three shard sets, each by ascending vdisk id.
  std::vector<PGShardDump> init_set, recovery_set, migration_set;
  // Empty for a slot not in use.
  std::array<std::optional<PGCommandDump>, kPGCommandSlotCnt> commands;
};

// The PG registry, as pools and their maps use it. Every call runs on the
// update thread (GetCurAvailPGCnt also on the main thread at start-up, before
// the update thread runs anything).
class PGRegistryLink {
 public:
  virtual ~PGRegistryLink() = default;

  // Creates the PGs of indexes [begin, end) of `pool`, places their shards
  // and publishes the pool's map; `cb` runs once on the update thread with
  // whether the PGs were created and the map persisted (at once, before the
  // call returns, when nothing can be created).
  virtual bool ExpandPGsByPoolId(PoolContext& pool, uint32_t begin, uint32_t end, void* ctx,
                                 CDMapPersistCB cb) = 0;
  // The same within the call: kStored, the PGs are in and their map stored
  // and installed; kRefused, no PG added; kUnknown, the map's write went
  // unanswered: the PGs stay, their map is written again until the store
  // holds it, and their chunk-id reserves follow once it is installed.
  virtual StoreOutcome ExpandPGsByPoolId(PoolContext& pool, uint32_t begin, uint32_t end) = 0;
  // Frees the pool's PGs, then removes its map (memory and store record).
  virtual void DeletePGsByPoolId(uint8_t pool_id) = 0;
  // Frees the pool's PGs only (the start-up sweep of maps of vanished pools).
  virtual void FreePGsMemoryByPoolId(uint8_t pool_id) = 0;
  // How many PGs the registry holds for the pool.
  virtual uint64_t GetCurAvailPGCnt(uint8_t pool_id) = 0;
  // Why the registry could not load the PGs of `map`, a stored map of
  // `pool_id` (a machine or shard state beyond its machine, a PG without
  // its machines' states); "" when it can. Start-up, before its PGs load.
  virtual std::string StoredPGsRefusal(uint8_t pool_id, const ::store::DBCDMapInfo& map) = 0;

  // The PG's stored form, as the pool's map keeps it: pg_id, the low 32 bits
  // of pg_gen, both protect indexes, pg_fsm_table (read-write, recovery,
  // migration, scrub state) and the init, recovery and migration sets, each
  // by ascending vdisk id, a shard as {vdisk_id, shard_fsm (its state),
  // shard_pos, protect_idx, low 32 bits of its pg_gen, shard_gen}. False,
  // `out` untouched, when the registry has no such PG.
  virtual bool GetDBPGInfo(uint32_t pg_id, ::store::DBPGInfo* out) = 0;
  // Whether the PG's stored form (GetDBPGInfo) is `stored`, field for field;
  // false when the registry has no such PG. The map build asks it of every
  // PG to find the few that changed.
  virtual bool StoredFormEquals(uint32_t pg_id, const ::store::DBPGInfo& stored);
  // The indexes of the pool's PGs that may have changed since the last call,
  // into *indexes, and true; false when any PG of the pool may have changed,
  // and the map build compares them all (what this default says). The map
  // build alone calls it, once per build.
  virtual bool TakeChangedPGs(uint8_t pool_id, std::vector<uint32_t>* indexes);
  // Adds 1 to the PG's generation and returns the new one (the map build
  // does so when the PG's outward state changed). The PG exists.
  virtual uint64_t IncreasePGGen(uint32_t pg_id) = 0;
  // The PG as the PG dump shows it; false when the registry has no such PG.
  virtual bool DumpPG(uint32_t pg_id, PGDump* out) = 0;
  // The PG's one-line print (PGDump::text) and a line end onto `os`; false,
  // nothing written, when the registry has no such PG. The plain dump asks
  // it of every PG of every pool.
  virtual bool PrintPGLine(uint32_t pg_id, std::ostream& os);
};

}  // namespace dovex::orvo::store::qn
