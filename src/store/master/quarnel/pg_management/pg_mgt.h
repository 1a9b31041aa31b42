// The PG registry: every PG (PGInfo, with its shards) of every pool, keyed by
// PG id, and the state the PG event machinery shares: the vdisk-to-PG index,
// the vdisk events waiting for analysis, the PGs still to restart after
// start-up, and the flags of the event cycle.
//
// Everything here belongs to the update thread (update_thread_rule.h): no
// lock guards it. Other threads reach it through update-thread tasks that
// look PGs up again by id.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <unordered_map>
#include <vector>

#include "store/master/quarnel/master_env.h"
#include "store/master/quarnel/pg_management/pg_type.h"
#include "store/master/quarnel/pg_management/update_thread_rule.h"
#include "store/master/quarnel/pg_management/vdisk_pg_index.h"

namespace dovex::orvo::store::qn {

class PGMgt : public PGRecordOwner {
 public:
  // PG id -> the pool's PG (owned by the registry).
  using PGMap = std::unordered_map<uint32_t, std::unique_ptr<PGInfo>>;

  struct Setup {
    MasterEnv env;  // update thread, timer, store client; they outlive the registry
  };

  // The process's registry over MasterEnv::Process(), built on first use.
  static PGMgt& GetInstance();

  explicit PGMgt(const Setup& setup);
  // Clear.
  ~PGMgt() override;
  PGMgt(const PGMgt&) = delete;
  PGMgt& operator=(const PGMgt&) = delete;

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
  const std::vector<uint32_t>* GetPGIdsByVDiskID(uint32_t vdisk_id);
  // Append to `out` (not cleared): every PG id of the vdisk's list, in list
  // order; only those of the pool; the vdisks of a registered PG's init set,
  // ascending (an unregistered PG is a failed check).
  void GetPgidVecByVdiskId(uint32_t vdisk_id, std::vector<uint32_t>& out) const;
  void GetOnePoolPgidVecByVdiskId(uint32_t vdisk_id, uint8_t pool_id,
                                  std::vector<uint32_t>& out) const;
  void GetInitSetByPgid(uint32_t pg_id, std::vector<uint32_t>& out) const;
  // The table of PG counts per vdisk.
  void GetPgCountOfDisk(std::ostream& os) const;

  // ---- PGRecordOwner ----
  // The pool's current chunk distribution map version (0: none).
  uint64_t GetCDMapVerByPoolId(uint8_t pool_id) override;
  // Where map versions come from, set at start-up (without one, no pool has
  // a map version and copies of PGs cannot be taken).
  void SetCDMapVersionLookup(std::function<uint64_t(uint8_t pool_id)> lookup) {
    cdmap_versions_ = std::move(lookup);
  }

  bool running_event() const { return running_event_; }

 private:
  MasterEnv env_;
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
