// The chunk distribution map of one pool: its stored form
// (store::DBCDMapInfo, persisted under "/qn/cdmap/" + pool id) and its client
// form (store::ChunkDistributionMap, served), each in a current and a spare
// slot so that a new map is built beside the served one and made current in
// one step; the pool's map version counter; and the pool's chunk-id
// allocation state.
//
// A slot keeps the stored form in parts (version, pool description, PG
// records shared with the build that made them and never changed) and the
// client form as its serialised bytes, made once at the install and shared
// by every reader; the client map's messages are parsed back only for the
// rare readers that want them (dump, tests).
//
// Locking: the caller holds the pool's lock in CDMapMgt, shared to read,
// exclusive to change the slots or the counter. The chunk-id state has its
// own mutex, taken inside (after the pool's lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "store/cdmap_version.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_allocator.h"
#include "store/master/quarnel/env/peer_line_limit.h"

namespace store {
class ChunkDistributionMap;
class ChunkDistributionMapResponse;
class DBCDMapInfo;
class DBPGInfo;
class PoolChunkIDSentry;
class PoolInfo;
}  // namespace store

namespace dovex::orvo::store {
class ClientIntf;
struct RecordWriteResult;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

// A map's PG records in index order, each shared between the maps and builds
// that hold it and never changed once made.
using StoredPGs = std::vector<std::shared_ptr<const ::store::DBPGInfo>>;

// A stored map in the parts an install takes: its version, its pool
// description and its PG records, with the install-form client entries of
// those PGs (MapPGEntries: each PG's store::ChunkProtectGroup with its tag
// and length, in index order).
struct MapInstall {
  uint64_t cdmap_ver = 0;
  std::shared_ptr<const ::store::PoolInfo> pool_info;
  std::shared_ptr<const StoredPGs> pgs;
  std::shared_ptr<const std::string> client_pgs;
  // The client map's vdisk set serialised; null: the install's filler makes
  // it.
  std::shared_ptr<const std::string> vdisk_set;
};

// The parts of `record` (its PGs copied) with their client entries.
MapInstall SplitStoredMap(const ::store::DBCDMapInfo& record);

class PoolCDMap {
 public:
  // Fills a client map's vdisk set (CDMapMgt::GenVdiskSets).
  using VdiskSetFiller = std::function<void(::store::ChunkDistributionMap*)>;

  // `reserve_cnt`: qn_chunk_reserve_cnt as read at construction (32 at
  // least). The counter starts at 1, both slots empty.
  PoolCDMap(uint8_t pool_id, int64_t reserve_cnt);
  ~PoolCDMap();
  // Called by the publications right after construction; nothing is left to
  // prepare, so it only says so. The start-up load uses the overload below.
  bool Init() { return true; }
  // Frees both map slots (the destructor's first step).
  void Exit();
  PoolCDMap(const PoolCDMap&) = delete;
  PoolCDMap& operator=(const PoolCDMap&) = delete;

  uint8_t pool_id() const { return pool_id_; }
  // A number no other pool map of this process has: the completions of store
  // writes install only into the map they were started for.
  uint64_t serial() const { return serial_; }

  // ---- slots and version ----
  uint64_t cdmap_ver() const { return cdmap_ver_; }
  uint64_t GetCDMapVersion() const { return cdmap_ver_; }
  // The version of the map being served (0 before the first install).
  uint64_t InstalledCDMapVersion() const;
  // The next version, for a new map. Peers are told the counter (commands
  // to agents carry it), so a version is never handed out twice: a map
  // whose write failed leaves its version unused, and after a load the first
  // new version passes the one a previous leader may have had in flight.
  uint64_t IncrementalCDMapVer() {
    cdmap_ver_ = std::max(cdmap_ver_, inherited_ver_) + 1;
    return cdmap_ver_;
  }
  // Copies of the current slot's maps; `out` untouched when the slot is empty.
  void GetCurCDMap(::store::ChunkDistributionMap& out) const;
  void GetCurDBCDMap(::store::DBCDMapInfo& out) const;
  // The same for the stored map, which must be present (failed check).
  void GetDBCDMapInfo(::store::DBCDMapInfo& out) const;
  bool HasCurDBCDMap() const;
  // Fills the spare slot with `db_cdmap` and its install-form client map
  // (version: the counter); the spare slot must be empty (failed check).
  void NotifyChange(const ::store::DBCDMapInfo& db_cdmap, const VdiskSetFiller& fill_vdisks);
  // The same from a map in parts: the client map's bytes are put together
  // from the parts' client entries without a message per PG.
  void NotifyChange(const MapInstall& map, const VdiskSetFiller& fill_vdisks);
  // Makes the spare slot current; the counter becomes the new map's version.
  void ExchangeMap();
  // Serves the current map again, its version unchanged, with the vdisk set
  // `fill_vdisks` makes now; nothing without one.
  void ServeVdisksAgain(const VdiskSetFiller& fill_vdisks);

  // ---- queries ----
  // The whole current client map into *response (r 0, is_incremental false,
  // req_pool_cdmap_ver the served map's version); false, untouched, when
  // there is none. The client's version is not consulted.
  bool GetCDMap(uint64_t client_version, ::store::ChunkDistributionMapResponse* response) const;
  // The served map without a copy of its messages: its version and its
  // serialised bytes (made once, at its install); false when there is none.
  bool GetServedMap(uint64_t* version, std::shared_ptr<const std::string>* bytes) const;
  // A copy of the served map's pool description; false when there is none.
  bool GetServedPool(::store::PoolInfo* pool) const;
  // The stored record of the PG at its index in the current stored map;
  // false, `out` untouched, when the list is shorter.
  bool GetDBMapPG(uint32_t pg_id, ::store::DBPGInfo& out) const;
  // The current stored map's PG records, shared; null without one.
  std::shared_ptr<const StoredPGs> CurrentPGs() const;
  // A copy of the current stored map's pool description; false without one.
  bool GetStoredPool(::store::PoolInfo* pool) const;

  // ---- chunk ids ----
  // The reserve record is written only while it is still at the revision
  // this map last learned of it (its read, its writes' answers): a write
  // whose answer was lost may land late, and must never land over a later
  // one and take bounds back below ids already given.
  //
  // Start-up: reads the pool's reserve record, realigns it when it was
  // written for another pool version, extends every available PG by one
  // reserve, writes it back (synchronously) and installs `db_cdmap` as the
  // current map with its version; the first new version after it skips
  // one. `db_cdmap` has at least one PG and a PG count; `map_created` is
  // the revision that created its record, `map_written` the one that last
  // wrote it. kStoreFailed after an error line when the store fails a read
  // or the write (start-up then stops); kRefused after one when the reserve
  // record cannot prove which ids are used (it does not decode as this
  // master writes it, holds no bound or another pool's, is empty but not as
  // the pool's first map write left it, or is absent while it was there at
  // `map_created` or `map_written`, or the store no longer keeps those
  // revisions): the map is not served. PGs the record leaves out start
  // above every bound it holds.
  enum class Load { kLoaded, kRefused, kStoreFailed };
  Load Init(const ::store::DBCDMapInfo& db_cdmap, int64_t map_created, int64_t map_written,
            ClientIntf& store, const VdiskSetFiller& fill_vdisks);
  // Appends up to `count` ids to *ids. When enough PGs ran low and no
  // reserve write is in flight, returns the record of a reserve extension in
  // *extension (and claims the write): the caller writes it, guarded by
  // SentryRevision().
  void AllocChunkID(uint32_t count, const ChunkAllocSettings& settings,
                    std::vector<uint64_t>* ids, ::store::PoolChunkIDSentry* extension,
                    bool* start_extension);
  // ... installs an extension the store holds, and gives the claim back; the
  // PGs of one it does not hold keep their flags, so that the next
  // allocation that finds enough of them low writes them again.
  void FinishExtension(const ::store::PoolChunkIDSentry& record, const RecordWriteResult& result);
  // The reserve record's revision as this map last learned it (0: absent):
  // the guard of its next write.
  int64_t SentryRevision() const;
  // Claims the reserve write for an expansion; false when one is in flight.
  bool ClaimSentryWrite();
  void ReleaseSentryWrite();
  // The record that gives every PG of [0, end) one reserve above its stored
  // bound (`stored`: the record as read at `stored_revision`, empty value for
  // none). False, with a log line, when the stored value does not parse.
  // *restart holds the next ids each PG restarts from. Its write is guarded
  // by `stored_revision`: it lands only over the record it was built from.
  bool BuildExpansionRecord(const std::string& stored, int64_t stored_revision, uint32_t begin,
                            uint32_t end, ::store::PoolChunkIDSentry* record,
                            std::vector<PGChunkIDSentry>* restart);
  // Installs an expansion the store holds, and gives the claim back; true
  // when it was installed.
  bool FinishExpansion(const ::store::PoolChunkIDSentry& record,
                       const std::vector<PGChunkIDSentry>& restart,
                       const RecordWriteResult& result);
  // For tests and the debug serialiser: a copy of the chunk-id state.
  std::vector<PGChunkIDSentry> SentriesForTest() const;
  uint64_t AvgProgressForTest() const;
  uint32_t AllocCursorForTest() const;
  void SerializeSentryDebug(std::string* out) const;

  // S, A and the pool version of the current stored map (0 without one).
  uint32_t Stride() const;
  uint32_t AvailPGCnt() const;
  uint64_t PoolVersion() const;

 private:
  // One map: the stored form in parts and the served client form.
  struct Slot {
    MapInstall stored;  // its client entries dropped once served
    uint64_t served_ver = 0;
    std::unique_ptr<::store::PoolInfo> served_pool;  // the client map's pool
    std::shared_ptr<const std::string> served_bytes;  // the client map serialised
  };

  bool IsWritable(uint32_t index) const;
  const Slot* Current() const { return slots_[cur_map_idx_].get(); }
  // The served client map parsed back into `out`; false without one.
  bool ParseServed(::store::ChunkDistributionMap* out) const;

  const uint8_t pool_id_;
  const uint64_t serial_;
  uint32_t cur_map_idx_ = 0;
  uint64_t cdmap_ver_ = 1;
  // After a load: the version after the stored one, which the leader that
  // wrote the stored map may have handed out for a write it did not see
  // stored; 0 otherwise.
  uint64_t inherited_ver_ = 0;
  std::unique_ptr<Slot> slots_[2];

  uint64_t installs_ = 0;  // maps made current, to tell the allocator of a new one
  // The buffer of a served map that was replaced while no reader held it,
  // kept for the next install: a map of thousands of PGs is put together in
  // memory already in use instead of in fresh pages.
  std::shared_ptr<std::string> spare_bytes_;

  // Guards allocator_, allocator_installs_ and sentry_revision_.
  mutable std::mutex alloc_mutex_;
  // Lines an allocation call writes while the pool cannot allocate: any
  // client can call as often as it likes.
  PeerLineLimit not_ready_lines_;
  PeerLineLimit no_pg_lines_;
  ChunkIdAllocator allocator_;
  uint64_t allocator_installs_ = 0;  // installs_ when the allocator last read writability
  int64_t sentry_revision_ = 0;  // SentryRevision()

  // Learns the reserve record's revision from the answer to a write of
  // `record`; true when the store holds it. Caller holds alloc_mutex_.
  bool LearnSentryAnswer(const ::store::PoolChunkIDSentry& record,
                         const RecordWriteResult& result);
};

}  // namespace dovex::orvo::store::qn
