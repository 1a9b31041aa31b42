// The PG layer's records: a PG (PGInfo) with its shards (ShardInfo) and the
// last command of each kind (PGCommandInfo); the by-value copy of a PG that
// leaves the update thread (SafePGInfo); the text of a PG id (PGIDFormatter).
//
// PGInfo and ShardInfo belong to the update thread (see pg_mgt.h): they are
// read and written there only. Other threads work on SafePGInfo copies.
//
// Stored form (the pool's chunk distribution map, store::DBPGInfo and
// store::DBShardInfo): a PG's pg_id, the low 32 bits of pg_gen, both protect
// indexes, pg_fsm_table and its three sets by ascending vdisk id; a shard's
// vdisk_id, shard_fsm, shard_pos, protect_idx, the low 32 bits of pg_gen and
// shard_gen. Not stored: a PG's epoch, max_sealed_chunk, pool_ver and command
// slots, recover_check_passed, recover_check_round; a shard's max_chunk_id (pg_id and
// shard_fsm_idx follow from the PG and the set).
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/master/quarnel/pg_management/pg_fsm_types.h"
#include "store/cdmap_version.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {

// The text of a PG id: pool id, ".", index, both in decimal ("2.3"), whatever
// the formatting state of the stream it goes to.
class PGIDFormatter {
 public:
  explicit PGIDFormatter(uint32_t pg_id) : pg_id_(pg_id) {}
  std::string ToString() const;

 private:
  uint32_t pg_id_;
};
std::ostream& operator<<(std::ostream& os, const PGIDFormatter& pg_id);

// One shard of a PG. Its shard_fsm is a state of the machine its
// shard_fsm_idx names (and the set it sits in): 0 init, 1 recovery, 2
// migration.
struct ShardInfo {
  ShardInfo() = default;
  // pg_gen and shard_gen both take `pg_gen`.
  ShardInfo(uint32_t vdisk_id, uint32_t pg_id, uint32_t pg_gen, uint8_t shard_fsm,
            uint8_t shard_fsm_idx, uint8_t shard_pos, uint8_t protect_idx, uint64_t max_chunk_id);

  uint32_t vdisk_id = 0;
  uint32_t pg_id = 0;
  uint64_t pg_gen = 0;        // the PG's generation when the shard was made (or as loaded)
  uint64_t max_chunk_id = 0;  // highest chunk id reported for the shard; never lowered
  uint64_t shard_gen = 0;
  uint8_t shard_fsm = 0;      // state in its shard machine
  uint8_t shard_fsm_idx = 0;  // kInitShardFSM, kRecoveryShardFSM or kMigrationShardFSM
  uint8_t shard_pos = 0;      // position in the PG; recovery and migration shards carry
                              // the position of the shard they replace
  uint8_t protect_idx = 0;    // the PG's cur_protect_idx when the shard was made
};

// The kind of a PG command, as recorded in its PGCommandInfo.
enum PGCmdIdx : uint32_t {
  kCmdSeal = 0,
  kCmdRecover = 1,
  kCmdBackfill = 2,
  kCmdForceSeal = 3,
  kCmdMigrationSeal = 4,
  kCmdMigration = 5,
  kCmdMigrationCheck = 6,
  kCmdRecoverCheck = 7,
  kCmdNone = 8,
};

// The record of one command of a PG.
struct PGCommandInfo {
  uint64_t task_id = 0;
  uint32_t src_vdisk_id = 0;   // the vdisk whose agent received the command
  int32_t result = 0;          // 0 success
  uint32_t complete_percent = 0;
  uint32_t cmd_idx = 0;        // PGCmdIdx
  uint64_t cdmap_version = 0;  // the pool's map version the command was sent under
  uint32_t pg_gen = 0;         // generation of the PG copy the command was sent with
  bool valid = false;          // a command of this slot's kind has been recorded
  std::vector<uint32_t> vdisk_set;  // authority set, or check set of the two check kinds
};

// A PG's shards of one set, by ascending vdisk id; the key is the shard's
// vdisk_id. The PG owns them.
using ShardMap = std::map<uint32_t, std::unique_ptr<ShardInfo>>;

// What a PG record needs of the registry that holds it.
class PGRecordOwner {
 public:
  virtual ~PGRecordOwner() = default;
  // The registry forgets the PG on the vdisk (one entry of its vdisk index).
  virtual void DeletePGIDFromVDiskID(uint32_t vdisk_id, uint32_t pg_id) = 0;
  // The current chunk distribution map version of the pool; 0 when none.
  virtual uint64_t GetCDMapVerByPoolId(uint8_t pool_id) = 0;
};

class PGInfo {
 public:
  // Every number 0 (so every machine in its state 0), empty sets and slots.
  // `owner` (may be null: a record outside any registry) outlives the PG.
  explicit PGInfo(PGRecordOwner* owner = nullptr) : owner_(owner) {}
  // Deletes every shard (init, then recovery, then migration set, each by
  // ascending vdisk id) through ShardDelete, so the owner's vdisk index
  // forgets the PG on each of their vdisks.
  ~PGInfo();
  PGInfo(const PGInfo&) = delete;
  PGInfo& operator=(const PGInfo&) = delete;

  // The shard on the vdisk, looked for in init_set, then recovery_set, then
  // migration_set; null when none holds it.
  ShardInfo* ShardFind(int vdisk_id) const;
  // The vdisks of the PG's shards in every set (init, recovery, migration,
  // each by ascending vdisk id) but the sources of `moves` (source ->
  // destination): where the PG stays once those shards have moved. A shard
  // still being recovered or migrated to holds its disk too.
  std::vector<uint32_t> VdisksStaying(const std::map<uint32_t, uint32_t>& moves) const;
  // Tells the owner to forget the PG on the vdisk (always, first), then
  // removes and frees the shard of the first set that holds the vdisk.
  void ShardDelete(int vdisk_id);
  // Removes and frees the shard of the vdisk from the named set only (0
  // init, 1 recovery, 2 migration) and tells the owner, so a vdisk that also
  // holds a shard of another set keeps it. Nothing when the set has none
  // there; another index is a failed check.
  void ShardDelete(uint32_t shard_fsm_idx, uint32_t vdisk_id);

  // The set of a shard machine index (0 init, 1 recovery, 2 migration); null
  // for another index.
  ShardMap* ShardSet(uint32_t shard_fsm_idx);
  const ShardMap* ShardSet(uint32_t shard_fsm_idx) const;

  // The slot that records commands of `kind`; null for a kind outside 0..7.
  PGCommandInfo* CommandSlot(uint32_t kind);
  const PGCommandInfo* CommandSlot(uint32_t kind) const;

  PGRecordOwner* owner() const { return owner_; }

  uint32_t epoch = 0;             // action runs on the PG; 1 at creation
  uint64_t pg_gen = 0;            // 1 at creation; stored in 32 bits
  uint64_t max_sealed_chunk = 0;  // MSC: highest chunk id a seal reported
  uint64_t pool_ver = 0;          // PV: pool version at creation; 0 when loaded
  uint32_t pg_id = 0;             // pool id in bits 31..24
  uint8_t cur_protect_idx = 0;
  uint8_t new_protect_idx = 0;
  // The last recover check of the recovery set sent on this leader passed.
  // Not stored: a PG loaded from the store has its recovered shards checked
  // again before the read-write machine takes them.
  bool recover_check_passed = false;
  // Counts the recover checks sent on this leader: only the last one's end
  // counts (its pass sets recover_check_passed, its failure is tried again,
  // and only while no later check was sent), so that the events that each
  // start a check (a restart raises several) leave one check going, not one
  // each. Not stored.
  uint32_t recover_check_round = 0;
  // State of each PG machine, indexed kPGRWFSM ... kPGScrubFSM.
  std::array<uint8_t, kPGFSMCnt> pg_fsm_table{};
  ShardMap init_set;
  ShardMap recovery_set;
  ShardMap migration_set;
  // The last command of each kind, in slot order.
  PGCommandInfo r_seal;           // kCmdSeal
  PGCommandInfo m_seal;           // kCmdMigrationSeal
  PGCommandInfo recover;          // kCmdRecover
  PGCommandInfo backfill;         // kCmdBackfill
  PGCommandInfo migration;        // kCmdMigration
  PGCommandInfo f_seal;           // kCmdForceSeal
  PGCommandInfo recover_check;    // kCmdRecoverCheck
  PGCommandInfo migration_check;  // kCmdMigrationCheck

 private:
  PGRecordOwner* owner_;  // not owned
};

// A PG's shards by value, by ascending vdisk id.
using SafeShardMap = std::map<uint32_t, ShardInfo>;

// The by-value snapshot of a PG that leaves the update thread: nothing in it
// points into the registry, so it may be kept, copied and destroyed on any
// thread. It carries the pool's map version of the moment of the copy.
struct SafePGInfo {
  // Taken on the update thread: the PG's numbers and shards, and the pool's
  // current map version from the PG's registry. A pool without a map (or a
  // PG outside any registry) is a failed check.
  explicit SafePGInfo(const PGInfo& pg);
  // The same with the map version given.
  SafePGInfo(const PGInfo& pg, uint64_t cdmap_ver);

  uint32_t epoch = 0;
  uint64_t pg_gen = 0;
  uint64_t cdmap_ver = 0;  // never QN_INVALID_CDMAP_VERSION
  uint64_t pv = 0;         // the PG's pool_ver
  uint64_t msc = 0;        // the PG's max_sealed_chunk
  uint32_t pg_id = 0;
  SafeShardMap init_set;
  SafeShardMap recovery_set;
  SafeShardMap migration_set;
};

// Append the vdisk ids of a copy's shards in ascending vdisk order, to what
// `out` already holds: init shards in ISS_UPIG; migration shards in
// MSS_UPMGR; recovery shards in RSS_UPRG; init shards in ISS_UPED or ISS_UPSL
// (the authority set).
void GetUppingVDiskids(const SafePGInfo& pg, std::vector<uint32_t>& out);
void GetMigratingVDiskids(const SafePGInfo& pg, std::vector<uint32_t>& out);
void GetRecoveryingVDiskids(const SafePGInfo& pg, std::vector<uint32_t>& out);
void GetAuthVDiskidSet(const SafePGInfo& pg, std::vector<uint32_t>& out);

// ---- texts (pg_print.cc) ----
// A state is never printed as a number: a state byte outside its machine is
// a failed check. Stream forms leave the stream in decimal.

// "(" vdisk "," position "),g=" shard_gen ",S=" state ",C=" max_chunk_id in hex,
// as in (12,0),g=1,S=ISS_UPED,C=0.
std::string PrintShardInfo(const ShardInfo& shard);
// "(" pool "." index "," vdisk "," position "): g=" shard_gen ",S=" state ",C=" hex.
std::ostream& operator<<(std::ostream& os, const ShardInfo& shard);
// " PG: {id=2.3, gen=5, PV=7, epoch=1, MSC=1f, RWS=RW_W, RS=R_ACT, MS=M_CMP,
// SS=S_CMP, i_set:[...][...]" then ", r_set:" and ", m_set:" when not empty,
// the command slots in use, "}". The four state bytes are checked before
// anything is written.
std::ostream& PrintPGInfo(std::ostream& os, const PGInfo& pg);
std::ostream& operator<<(std::ostream& os, const PGInfo& pg);
// "PGInfo:{id=2.5,gen=3,MSC=0, epoch=a,CV=12, i_set:[...]...}" (MSC and epoch
// in hex).
std::ostream& operator<<(std::ostream& os, const SafePGInfo& pg);

}  // namespace dovex::orvo::store::qn
