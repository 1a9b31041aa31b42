/*
 * Keeps one distribution map per pool, in a slot indexed by pool id, and routes start-up loading,
 * version queries, client reads and chunk id allocation to it. A slot's reader-writer lock guards
 * which map it holds. Init reads the stored maps; once the pool list is loaded,
 * CheckAndDeleteNonExistPool compares them with it, and ServeDiskSessions fills in the vdisk sets
 * when the disk view exists. Reserve writes go to the store without a pool lock, and their
 * completions check again that the manager is alive and that the slot still holds the map with the
 * same serial.
 */
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"

#include <cstring>
#include <mutex>

#include "chunk_distribution_map.pb.h"
#include "common/configs.h"
#include "orvo_log.h"
#include "store/master/common/db_client.h"
#include "store/master/common/master_conf.h"
#include "store/master/common/store_write_failure.h"
#include "store/master/common/stored_record.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_dump.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"
#include "store/master/quarnel/chunk_distribution_map/client_map.h"
#include "store/master/quarnel/env/wire_field.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr char kCDMapPrefix[] = "/qn/cdmap/";
constexpr uint32_t kExpandBusyRetryMs = 200;
// Used both after a failed read of the reserve record and while the pool's map does not yet hold
// the new PGs.
constexpr uint32_t kExpandReadRetryMs = 500;

// Copies the four settings out in one Read, so that one allocation works with the same values from
// start to end even if the configuration changes meanwhile.
ChunkAllocSettings ReadAllocSettings() {
  return MasterConfig::GetInstance().Read([](const common::Configs& c) {
    ChunkAllocSettings settings;
    settings.pg_need_catchup_cnt = c.qn_pg_need_catchup_cnt;
    settings.chunk_catchup_cnt = c.qn_chunk_catchup_cnt;
    settings.catch_up_weight = c.qn_catch_up_weight;
    settings.chunk_reserv_weight = c.qn_chunk_reserv_weight;
    return settings;
  });
}

}  // namespace

// CDMapKey(7) is "/qn/cdmap/7". KeyPoolId reads the id back out of such a key, so the two have to
// change together.
std::string CDMapKey(uint8_t pool_id) { return kCDMapPrefix + std::to_string(pool_id); }

// The null collaborators make pools(), disks() and topology() fall back to the process-wide
// instances.
CDMapMgt& CDMapMgt::GetInstance() {
  static CDMapMgt instance(Setup{MasterEnv::Process(), nullptr, nullptr, nullptr});
  return instance;
}

CDMapMgt::CDMapMgt(const Setup& setup)
    : env_(setup.env),
      topology_(setup.topology),
      pools_(setup.pools),
      disks_(setup.disks),
      whole_builds_(setup.whole_builds) {
  // alive_ points at this object without owning it: its deleter fulfils the promise and frees
  // nothing. Store completions carry a weak pointer to it and lock that while they run, so gone_
  // becomes ready once alive_ is reset and the last running completion has let go.
  auto gone = std::make_shared<std::promise<void>>();
  gone_ = gone->get_future();
  alive_ = std::shared_ptr<void>(this, [gone](void*) { gone->set_value(); });
}

CDMapMgt::~CDMapMgt() { Exit(); }

// Shuts completions out before the maps go. After the reset a completion that starts gets null
// from Enter and leaves; one already inside holds a reference, and the wait lasts until it is
// done. A second call, such as the destructor's after an explicit Exit, returns at once. Calling
// this from within an entered completion, or under a pool lock such a completion is waiting for,
// would never return.
void CDMapMgt::Exit() {
  if (alive_ == nullptr) return;
  alive_.reset();
  gone_.wait();
  for (auto& map : pool_cdmaps_) map.reset();
}

// The caller has to keep the returned pointer for as long as it uses this object: dropped right
// after the null test, it would let Exit free the maps underneath.
std::shared_ptr<void> CDMapMgt::Enter(const std::weak_ptr<void>& alive) {
  std::shared_ptr<void> held = alive.lock();
  if (held == nullptr) QN_LOG(info) << "quarnel is exiting.";
  return held;
}

// Resolved at each use rather than in the constructor, so building this object does not call for
// the other managers' instances. The two accessors below work the same way.
PoolManager& CDMapMgt::pools() {
  return pools_ != nullptr ? *pools_ : PoolManager::GetInstance();
}

DiskManager& CDMapMgt::disks() {
  return disks_ != nullptr ? *disks_ : DiskManager::GetInstance();
}

TopologyWrapper& CDMapMgt::topology() {
  return topology_ != nullptr ? *topology_ : TopologyWrapper::GetInstance();
}

// A refused task is logged and dropped, not queued again; the caller has the result of Submit to
// go by.
bool CDMapMgt::Post(std::function<void()> task) {
  return env_.update->Submit(std::move(task), [](QuarnelUpdate::Refusal why) {
    QN_LOG(error) << "map task dropped: the update thread is " << RefusalName(why);
  });
}

// Read when a map is made, so a changed setting reaches the maps made afterwards.
int64_t CDMapMgt::ReserveCnt() const {
  return MasterConfig::GetInstance().Get(&common::Configs::qn_chunk_reserve_cnt);
}

// The filler walks the topology when it is called, not when it is made, and it captures this
// object, which must therefore outlive it.
PoolCDMap::VdiskSetFiller CDMapMgt::VdiskFiller() {
  return [this](::store::ChunkDistributionMap* cdmap) { GenVdiskSets(cdmap); };
}

// ---- start-up ----

bool CDMapMgt::Init() {
  QN_LOG(debug) << "CDMapMgt::Init start";
  // Clears what an earlier load left, the marks and revisions included, so that a repeated Init
  // does not mix two loads. No pool lock is taken here: nothing else may use the maps while Init
  // runs.
  for (auto& map : pool_cdmaps_) map.reset();
  for (auto& built : built_) built.reset();
  stored_revision_.fill(0);
  remove_record_.fill(false);
  refused_record_.fill(false);
  if (!LoadPoolCntFromDBSync()) {
    QN_LOG(error) << "Init failed, key prefix(" << kCDMapPrefix << ").";
    return false;
  }
  QN_LOG(debug) << "CDMapMgt::Init success.";
  return true;
}

namespace {

// The pool id a key under kCDMapPrefix names: its decimal suffix, 1 to 255;
// 0 for any other key.
uint8_t KeyPoolId(const std::string& key) {
  // The key must begin with the prefix, as the keys of a prefix read do; substr throws on one
  // shorter than it.
  const std::string suffix = key.substr(std::strlen(kCDMapPrefix));
  // The limit of three digits keeps stoi in range, and refusing a leading zero leaves one spelling
  // per pool: "07" is not a second key for pool 7.
  if (suffix.empty() || suffix.size() > 3 || suffix[0] == '0' ||
      suffix.find_first_not_of("0123456789") != std::string::npos) {
    return QN_INVALID_POOL_ID;
  }
  const int id = std::stoi(suffix);
  // Checked before the cast, because 263 passes the tests on the text above and would wrap to 7 in
  // eight bits.
  return id < static_cast<int>(QN_MAX_POOL_CNT) ? static_cast<uint8_t>(id) : QN_INVALID_POOL_ID;
}

// Why a stored value under pool `pool_id`'s key is not that pool's map as
// this master writes it; "" when it is one the master can serve (its PGs
// are the registry's to judge).
std::string MapRefusal(uint8_t pool_id, const std::string& value, ::store::DBCDMapInfo* record) {
  std::string wrong;
  // The tests run from the coarse to the fine and the first that fails gives the reason. The
  // decode fills the caller's record, which the load goes on to use when the answer is "".
  if (!DecodeAsWritten(value, "map", record, &wrong)) return "it " + wrong;
  const ::store::PoolInfo& pool = record->pool_info();
  if (!record->has_pool_info() || pool.pool_id() != pool_id) {
    return "it names pool(" + std::to_string(pool.pool_id()) + ")";
  }
  if (pool.avail_pg_cnt() == 0) return "it has no PG";
  if (pool.avail_pg_cnt() > pool.total_pg_cnt()) {
    return "it has " + std::to_string(pool.avail_pg_cnt()) + " PGs of a PG count of " +
           std::to_string(pool.total_pg_cnt());
  }
  // Every PG, at the position of its index: a map cut short or pieced
  // together is not one this master wrote.
  if (static_cast<uint32_t>(record->pgs_set_size()) != pool.avail_pg_cnt()) {
    return "it holds " + std::to_string(record->pgs_set_size()) + " PGs of the " +
           std::to_string(pool.avail_pg_cnt()) + " it counts";
  }
  for (int i = 0; i < record->pgs_set_size(); ++i) {
    const uint32_t pg_id = record->pgs_set(i).pg_id();
    // The count alone does not prove the set whole: for pool 2, PGs 2.0 and 2.2 match a count of
    // 2, and fail here at position 1, where 2.1 belongs.
    if (pg_id != MakePGId(pool_id, static_cast<uint32_t>(i))) {
      return "its PG at position " + std::to_string(i) + " is pg(" + PGIdText(pg_id) + ")";
    }
  }
  return "";
}

}  // namespace

// A record that cannot be served costs its own pool alone: it is refused and the loop goes on. A
// store failure, in the prefix read or in a map's own Init, fails the whole load, because it says
// nothing about whether the records are good.
bool CDMapMgt::LoadPoolCntFromDBSync() {
  QN_LOG(debug) << "LoadPoolCntFromDBSync: start";
  std::vector<std::string> values;
  std::string error;
  store::DBAnswer answer;
  if (!env_.store->LoadDataByPrefixFromDB(kCDMapPrefix, &values, &error, &answer)) {
    QN_LOG(error) << "LoadPoolCntFromDBSync failed: " << error;
    return false;
  }
  QN_LOG(debug) << "LoadPoolCntFromDBSync  succes: revision=" << answer.revision
                << ", size=" << answer.kv_count;
  // Values, keys and revisions are parallel lists matched by position. The loop ends with the
  // shorter of values and keys, and a missing revision counts as 0.
  for (size_t i = 0; i < values.size() && i < answer.keys.size(); ++i) {
    const std::string& key = answer.keys[i];
    const uint8_t pool_id = KeyPoolId(key);
    if (pool_id == QN_INVALID_POOL_ID) {
      QN_LOG(error) << "stored record " << key << " names no pool id: ignored";
      continue;
    }
    // Its later writes and its removal go over the record as read, a
    // refused one's too: the id stays held while the record is there.
    stored_revision_[pool_id] = i < answer.mod_revisions.size() ? answer.mod_revisions[i] : 0;
    ::store::DBCDMapInfo record;
    std::string refusal = MapRefusal(pool_id, values[i], &record);
    // The registry is asked after the map's own tests have passed, so it gets a record whose PGs
    // are complete and in index order.
    if (refusal.empty() && pgs_ != nullptr) refusal = pgs_->StoredPGsRefusal(pool_id, record);
    if (!refusal.empty()) {
      RefuseRecord(pool_id, key, refusal);
      continue;
    }
    const int64_t created = i < answer.create_revisions.size() ? answer.create_revisions[i] : 0;
    // Built outside the slot and moved in on success, so a refused or failed load leaves the slot
    // empty.
    auto map = std::make_unique<PoolCDMap>(pool_id, ReserveCnt());
    switch (map->Init(record, created, stored_revision_[pool_id], *env_.store, VdiskFiller())) {
      case PoolCDMap::Load::kLoaded:
        pool_cdmaps_[pool_id] = std::move(map);
        break;
      case PoolCDMap::Load::kRefused:
        refused_record_[pool_id] = true;
        break;
      case PoolCDMap::Load::kStoreFailed:
        QN_LOG(error) << "Init failed, pool id(" << unsigned{pool_id} << ").";
        return false;
    }
  }
  QN_LOG(info) << "LoadPoolCntFromDBSync init success.: key" << kCDMapPrefix;
  return true;
}

void CDMapMgt::RefuseRecord(uint8_t pool_id, const std::string& key, const std::string& why) {
  QN_LOG(error) << "pool(" << unsigned{pool_id} << ") stored map " << key << " refused: " << why
                << "; the pool has no map while it stays: " << kPutBackACopy
                << " and restart the leader";
  // Sets the mark and nothing more: a caller whose map is already in its slot has to free it, as
  // RefuseMapsCutShort does.
  refused_record_[pool_id] = true;
}

void CDMapMgt::RefuseMapsCutShort() {
  // A map holds at least the PGs of every pool list written before it (a
  // pool's PGs reach its map before its list): one with fewer was cut. One
  // written before the list may lack PGs whose map write never landed; no
  // id was given from those, and it is served as it is.
  const int64_t list_revision = pools().StoredListRevision();
  // Slot 0 is passed over, since 0 is the invalid pool id.
  for (uint32_t id = 1; id < pool_locks_.size(); ++id) {
    const auto pool_id = static_cast<uint8_t>(id);
    uint32_t listed = 0;
    if (!pools().GetAvailPgCnt(pool_id, &listed)) continue;
    // Held exclusively from the test to the frees below, so no reader gets the map between its
    // refusal and its removal.
    std::unique_lock<std::shared_mutex> lock(pool_locks_[id]);
    const auto& map = pool_cdmaps_[id];
    // Say the pool list, written at revision 90, counts 128 PGs. A map of 100 PGs written at
    // revision 95 is refused; the same map written at revision 80 is older than the list and
    // stays.
    if (map == nullptr || map->AvailPGCnt() >= listed || stored_revision_[id] <= list_revision) {
      continue;
    }
    RefuseRecord(pool_id, CDMapKey(pool_id),
                 "it holds " + std::to_string(map->AvailPGCnt()) + " PGs, and was written after "
                     "the pool list that counts " + std::to_string(listed));
    FreeMemory(pool_id);
    if (pgs_ != nullptr) pgs_->FreePGsMemoryByPoolId(pool_id);
  }
}

// Removes nothing from the store, whatever the name suggests: a pool the list does not hold loses
// its map and PGs in memory, while its record stays. Both the maps and the pool list must be
// loaded before this runs.
void CDMapMgt::CheckAndDeleteNonExistPool() {
  RefuseMapsCutShort();
  std::vector<uint8_t> unlisted;
  for (uint32_t id = 1; id < pool_locks_.size(); ++id) {
    const auto pool_id = static_cast<uint8_t>(id);
    const bool listed = pools().IsExistPool(pool_id);
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    if (!listed && (pool_cdmaps_[id] != nullptr || refused_record_[id])) {
      // Collected first and handled after the loop: KeepUnlisted takes the same lock exclusively,
      // and would deadlock if called while this shared lock is held.
      unlisted.push_back(pool_id);
    }
  }
  if (unlisted.empty()) return;
  std::string ids;
  for (const uint8_t pool_id : unlisted) {
    KeepUnlisted(pool_id);
    ids += (ids.empty() ? "" : ", ") + std::to_string(pool_id);
  }
  QN_LOG(error) << kPoolListKey << " holds none of the " << unlisted.size()
                << " pools whose maps are stored: no map is swept, and none is served (pool "
                << "ids " << ids << ", held while their maps stay): " << kPutBackACopy
                << " that holds their pools, or, once those pools are known "
                << "deleted, remove their maps \"/qn/cdmap/<id>\" by hand";
}

// Takes the map and its PGs out of memory but leaves the stored record, which keeps the pool id
// from being given out again.
void CDMapMgt::KeepUnlisted(uint8_t pool_id) {
  std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  QN_LOG(info) << "pool(" << unsigned{pool_id} << ")'s map is kept without its pool: not "
               << "served, its PGs freed";
  refused_record_[pool_id] = false;
  DeleteNotSafe(pool_id, /*keep_stored=*/true);
  if (pgs_ != nullptr) pgs_->FreePGsMemoryByPoolId(pool_id);
}

// ---- versions ----

uint64_t CDMapMgt::GetCDMapVerByPoolId(uint8_t pool_id) {
  ORVO_ASSERT(pool_id != QN_INVALID_POOL_ID);
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const auto& map = pool_cdmaps_[pool_id];
  // QN_INVALID_CDMAP_VERSION is the answer for a pool without a map, here and in the two getters
  // below, so callers test for it instead of getting an error.
  return map == nullptr ? QN_INVALID_CDMAP_VERSION : map->cdmap_ver();
}

uint64_t CDMapMgt::GetInstalledCDMapVerByPoolId(uint8_t pool_id) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const auto& map = pool_cdmaps_[pool_id];
  return map == nullptr ? QN_INVALID_CDMAP_VERSION : map->InstalledCDMapVersion();
}

// Takes no pool lock itself: the caller has to see to it that the slot is not replaced or freed
// during the call.
uint64_t CDMapMgt::IncrementalCDMapVerByPoolId(uint8_t pool_id) {
  ORVO_ASSERT(pool_id != QN_INVALID_POOL_ID);
  const auto& map = pool_cdmaps_[pool_id];
  return map == nullptr ? QN_INVALID_CDMAP_VERSION : map->IncrementalCDMapVer();
}

// Locks one pool at a time, so the versions are not a snapshot taken at one moment across pools.
// Pools without an installed map are left out, and entries are appended to whatever the list
// already holds.
void CDMapMgt::ListCDMapVersion(VersionList* out) {
  for (uint32_t id = 0; id < pool_locks_.size(); ++id) {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    const auto& map = pool_cdmaps_[id];
    if (map == nullptr || !map->HasCurDBCDMap()) continue;
    out->push_back({static_cast<uint8_t>(id), {map->InstalledCDMapVersion(), map->PoolVersion()}});
  }
}

void CDMapMgt::ServeDiskSessions() {
  // The maps were loaded before the disk view, so their vdisk sets carry no
  // session yet. The set is made once, outside the pools' locks.
  ::store::ChunkDistributionMap now;
  GenVdiskSets(&now);
  const auto fill = [&now](::store::ChunkDistributionMap* cdmap) {
    *cdmap->mutable_vdisks_set() = now.vdisks_set();
    // GenVdiskSets writes the capacities into the scratch map's pool rather than into the vdisk
    // set, so they have to be carried over separately.
    cdmap->mutable_pool()->set_available_capacity(now.pool().available_capacity());
    cdmap->mutable_pool()->set_total_capacity(now.pool().total_capacity());
  };
  for (uint32_t id = 1; id < pool_locks_.size(); ++id) {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[id]);
    if (pool_cdmaps_[id] != nullptr) pool_cdmaps_[id]->ServeVdisksAgain(fill);
  }
}

// ---- queries ----

bool CDMapMgt::GetDBCDMapInfo(uint8_t pool_id, ::store::DBCDMapInfo& out) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const auto& map = pool_cdmaps_[pool_id];
  if (map == nullptr) return false;
  map->GetDBCDMapInfo(out);
  return true;
}

bool CDMapMgt::GetPoolInfo(uint8_t pool_id, ::store::PoolInfo* out) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const auto& map = pool_cdmaps_[pool_id];
  if (map == nullptr) return false;
  // False from this method means that the pool has no map. A map without a stored pool description
  // is a failed check instead, since a map in its slot is expected to have one.
  const bool has_map = map->GetStoredPool(out);
  ORVO_ASSERT(has_map == true);
  return true;
}

bool CDMapMgt::GetCDMap(uint64_t client_version, uint8_t pool_id,
                        ::store::ChunkDistributionMapResponse* response) {
  QN_LOG(debug) << "CDMapMgt::GetCDMap start.";
  if (pool_id == QN_INVALID_POOL_ID) {
    QN_LOG(error) << "Init failed, pool id(" << unsigned{pool_id} << ").";
    return false;
  }
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const auto& map = pool_cdmaps_[pool_id];
  QN_LOG(debug) << "pool_id: " << unsigned{pool_id} << ", pool_info: "
                << static_cast<const void*>(map.get());
  const bool ret = map != nullptr && map->GetCDMap(client_version, response);
  QN_LOG(debug) << "CDMapMgt::GetCDMap end: " << (ret ? 1 : 0) << ".";
  return ret;
}

// The client's version plays no part here: the caller gets the served version next to the bytes
// and can compare for itself. The bytes are shared, not copied, so they stay valid after the lock
// is released, even if a newer map is installed.
bool CDMapMgt::GetCDMap(uint64_t /*client_version*/, uint8_t pool_id, ServedMap* out) {
  if (pool_id == QN_INVALID_POOL_ID) return false;
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const auto& map = pool_cdmaps_[pool_id];
  return map != nullptr && map->GetServedMap(&out->version, &out->bytes);
}

bool CDMapMgt::GetServedPool(uint8_t pool_id, ::store::PoolInfo* out) {
  if (pool_id == QN_INVALID_POOL_ID) return false;
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const auto& map = pool_cdmaps_[pool_id];
  return map != nullptr && map->GetServedPool(out);
}

// Three answers: nullopt for a pool without a map, for which a dump writes nothing; a null pointer
// for a map that was never served, which gives the heading alone; otherwise the bytes of the full
// report.
std::optional<std::shared_ptr<const std::string>> CDMapMgt::ServedForDump(uint8_t pool_id) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const auto& map = pool_cdmaps_[pool_id];
  if (map == nullptr) return std::nullopt;
  uint64_t version = 0;
  std::shared_ptr<const std::string> bytes;
  map->GetServedMap(&version, &bytes);
  return bytes;
}

void CDMapMgt::DumpCDMap(uint8_t pool_id, std::ostream& os) {
  const auto served = ServedForDump(pool_id);
  if (served) DumpServedCDMap(served->get(), os);
}

void CDMapMgt::DumpCDMap(uint8_t pool_id, std::shared_ptr<RpcContext> ctx) {
  // The bytes are taken now and the closure holds nothing else, so formatting needs neither the
  // pool's lock nor this object, and the report shows one map even if another is installed
  // meanwhile.
  FormatAndReply(env_.answers, ctx, [served = ServedForDump(pool_id)] {
    AnswerText report;
    if (served) DumpServedCDMap(served->get(), report.stream());
    return report;
  });
}

void CDMapMgt::SerializeInfoDebug(uint8_t pool_id, std::string* out) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  if (pool_cdmaps_[pool_id] != nullptr) pool_cdmaps_[pool_id]->SerializeSentryDebug(out);
}

// ---- chunk ids ----

bool CDMapMgt::AllocChunkID(uint8_t pool_id, uint32_t count, std::vector<uint64_t>* ids) {
  const ChunkAllocSettings settings = ReadAllocSettings();
  // Made before the lock is taken, to keep the locked part short. The map fills it in when the
  // reserve has to be extended.
  auto extension = std::make_unique<::store::PoolChunkIDSentry>();
  int64_t guard = 0;
  bool start_extension = false;
  uint64_t serial = 0;
  uint32_t stride = 0;
  {
    // The shared lock keeps the map in its slot but lets several allocations run at once, so
    // guarding the id counters is left to PoolCDMap.
    std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    PoolCDMap* map = pool_cdmaps_[pool_id].get();
    if (map == nullptr) return false;
    map->AllocChunkID(count, settings, ids, extension.get(), &start_extension);
    // The write is claimed: nothing else learns the revision until it ends.
    if (start_extension) guard = map->SentryRevision();
    // Copied while the lock is held: once it is released the map may be deleted, and the serial is
    // how the completion recognises it.
    serial = map->serial();
    stride = map->Stride();
  }
  // Written without the pool's lock: the completion takes it.
  if (start_extension) {
    StartReserveExtension(pool_id, serial, stride, std::move(extension), guard);
  }
  // True says that the pool has a map, not how many ids were given; that is for the caller to see
  // in ids. The extension's write is not waited for.
  return true;
}

void CDMapMgt::StartReserveExtension(uint8_t pool_id, uint64_t serial, uint32_t stride,
                                     std::unique_ptr<::store::PoolChunkIDSentry> record,
                                     int64_t guard) {
  // Serialised before the next line moves the record away. The completion needs the record as
  // well, hence the shared pointer.
  RecordWrite write = SentryRecordWrite(pool_id, record->SerializeAsString(), guard);
  std::shared_ptr<::store::PoolChunkIDSentry> written(std::move(record));
  env_.store->SaveRecordsToDB(
      std::move(write),
      [this, alive = std::weak_ptr<void>(alive_), pool_id, serial, written](
          const RecordWriteResult& result) {
        // Comes before any use of a member, because the store may answer after Exit has begun.
        const std::shared_ptr<void> held = Enter(alive);
        if (held == nullptr) return;
        std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
        PoolCDMap* map = pool_cdmaps_[pool_id].get();
        // A pool can be deleted and made again under the same id while the write is under way. The
        // new map has another serial, and the old write's result must not reach it.
        if (map == nullptr || map->serial() != serial) {
          QN_LOG(error) << "Pool(" << unsigned{pool_id} << ") is deleted.";
          return;
        }
        map->FinishExtension(*written, result);
      });
}

void CDMapMgt::ExpandPersistPGChunkSentry(uint8_t pool_id, uint32_t begin, uint32_t end,
                                          ExpandCallback cb) {
  // Starts the whole method over. The timer callback only posts to the update thread, and nothing
  // carries over from the failed try except the arguments, so a retry must not leave a claim
  // behind.
  auto retry_after = [this, pool_id, begin, end, cb](uint32_t msecs) {
    env_.timer->AddEventAfter(msecs, [this, pool_id, begin, end, cb] {
      Post([this, pool_id, begin, end, cb] { ExpandPersistPGChunkSentry(pool_id, begin, end, cb); });
    });
  };
  uint64_t serial = 0;
  {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    PoolCDMap* map = pool_cdmaps_[pool_id].get();
    if (map == nullptr) {
      QN_LOG(error) << "pool id(" << unsigned{pool_id} << ") is not exist.";
      // Released before the callback, so that cb is free to take the pool's lock itself.
      lock.unlock();
      return cb(pool_id, begin, end, false);
    }
    // New PGs whose map's write went unanswered: their reserves wait for
    // that map, which is written again until it is installed.
    if (map->AvailPGCnt() < end) {
      QN_LOG(info) << "pool(" << unsigned{pool_id} << ") map holds " << map->AvailPGCnt()
                   << " PGs, not yet " << end << ": reserves wait";
      return retry_after(kExpandReadRetryMs);
    }
    // The claim comes before the read, so that no other reserve write can
    // complete between the read and this write.
    if (!map->ClaimSentryWrite()) {
      QN_LOG(info) << "Another update is doing, delay 200ms.";
      return retry_after(kExpandBusyRetryMs);
    }
    serial = map->serial();
  }

  // Undoes the claim, but only on the map it was made on: after a deletion the claim went with the
  // old map, and a new map's claim is not this call's to release.
  auto give_back = [this, pool_id, serial] {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    PoolCDMap* map = pool_cdmaps_[pool_id].get();
    if (map != nullptr && map->serial() == serial) map->ReleaseSentryWrite();
  };
  std::string stored;
  std::string error;
  DBAnswer read;
  if (!env_.store->LoadDataByKeyFromDB(ChunkIdSentryKey(pool_id), &stored, &error, &read)) {
    QN_LOG(error) << "Read store_chunk_id failed, error info:" << error
                  << ", retry in 500 msecs. ";
    // The claim goes back before the retry is armed. Kept, it would make the retry find the write
    // busy and wait on its own claim without end.
    give_back();
    return retry_after(kExpandReadRetryMs);
  }

  auto record = std::make_shared<::store::PoolChunkIDSentry>();
  auto restart = std::make_shared<std::vector<PGChunkIDSentry>>();
  {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    PoolCDMap* map = pool_cdmaps_[pool_id].get();
    if (map == nullptr || map->serial() != serial) {
      QN_LOG(error) << "Pool(" << unsigned{pool_id} << ") is deleted.";
      return;
    }
    // Both the content read and its revision go in. A record that cannot be built ends the
    // expansion with false and no retry, and the claim is released first.
    if (!map->BuildExpansionRecord(stored, read.mod_revision, begin, end, record.get(),
                                   restart.get())) {
      map->ReleaseSentryWrite();
      lock.unlock();
      return cb(pool_id, begin, end, false);
    }
  }
  env_.store->SaveRecordsToDB(
      SentryRecordWrite(pool_id, record->SerializeAsString(), read.mod_revision),
      [this, alive = std::weak_ptr<void>(alive_), pool_id, begin, end, cb, serial, record,
       restart](const RecordWriteResult& result) {
        const std::shared_ptr<void> held = Enter(alive);
        if (held == nullptr) return;
        std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
        PoolCDMap* map = pool_cdmaps_[pool_id].get();
        if (map == nullptr || map->serial() != serial) {
          QN_LOG(error) << "Pool(" << unsigned{pool_id} << ") is deleted.";
          return;
        }
        const bool ok = map->FinishExpansion(*record, *restart, result);
        // Unlike the early returns, this call is made with the pool's shared lock held, so cb must
        // not take that lock again.
        cb(pool_id, begin, end, ok);
      });
}

// ---- the client map ----

void CDMapMgt::DBCDMap2CDMap(const ::store::DBCDMapInfo& db_cdmap,
                             ::store::ChunkDistributionMap& cdmap) {
  DeriveClientMap(db_cdmap, ClientMapForm::kComparison, 0, &cdmap);
  // The stored record is not the source of vdisks and live capacities: they are added from the
  // topology once the rest of the map is derived.
  GenVdiskSets(&cdmap);
}

std::shared_ptr<const std::string> CDMapMgt::GenVdiskSetBytes(
    ::store::ChunkDistributionMap* cdmap) {
  // What the set is made from, read before the walk: a change meanwhile
  // leaves the set made older than its source says, and the next call makes
  // it again.
  VdiskSetSource source;
  const std::shared_ptr<Topology> topo = topology().GetTopo();
  if (topo != nullptr) {
    source.tree = topo;
    source.states = disks().StateChanges();
    // Released at the end of this block. On a cache miss WalkVdisks takes the lock itself, and one
    // thread must not hold it twice.
    std::shared_lock<std::shared_mutex> lock(topo->rwlock());
    source.version = topo->version();
    source.disk_changes = topo->disk_changes();
    const VdiskSetSource& last = vdisk_set_source_;
    // The last tree is kept as a weak pointer: a freed topology locks to null, so a new one placed
    // at the same address is not mistaken for it. The set is reused only if the tree, its version,
    // its disk changes and the disk states are the same.
    if (!whole_builds_ && vdisk_set_ != nullptr && last.tree.lock() == topo &&
        last.version == source.version && last.disk_changes == source.disk_changes &&
        last.states == source.states) {
      // The roots' capacity figures as the walk sets them: the last root's.
      for (Bucket* root : topo->GetAllBucketsOfType(kBucketRoot)) {
        ::store::PoolInfo* pool = cdmap->mutable_pool();
        // Set on a cache hit too, because the message belongs to the caller and the cached bytes
        // hold vdisks alone.
        pool->set_available_capacity(static_cast<uint32_t>(root->statistic.available));
        pool->set_total_capacity(static_cast<uint32_t>(root->statistic.capacity));
      }
      return vdisk_set_;
    }
  }
  auto bytes = std::make_shared<std::string>();
  std::string entry;
  WalkVdisks(cdmap, [&](::store::VDiskInfo& info) {
    info.SerializeToString(&entry);
    // Each vdisk becomes one tagged, length-prefixed field, so the fields strung together are a
    // serialised VDiskSet, made without building that message.
    AppendLengthDelimited(::store::VDiskSet::kVdisksSetFieldNumber, entry, bytes.get());
  });
  vdisk_set_source_ = source;
  // Without a topology the result is an empty string, and it is not kept, so the next call tries
  // again.
  vdisk_set_ = topo != nullptr ? bytes : nullptr;
  return bytes;
}

// 0 stands for a vdisk the disk manager does not know, which may still be a disk in the topology.
uint64_t CDMapMgt::GetVDiskSessionID(uint32_t vdisk_id) {
  const DataDisk* disk = disks().FindDisk(vdisk_id);
  return disk == nullptr ? 0 : disk->session_id();
}

void CDMapMgt::WalkVdisks(::store::ChunkDistributionMap* cdmap,
                          const std::function<void(::store::VDiskInfo&)>& add) {
  const std::shared_ptr<Topology> topo = topology().GetTopo();
  // Without a topology the message stays as it came and add is not called.
  if (topo == nullptr) return;
  ::store::VDiskInfo info;
  std::shared_lock<std::shared_mutex> lock(topo->rwlock());
  for (Bucket* root : topo->GetAllBucketsOfType(kBucketRoot)) {
    topo->TopoTraversalNotSafe(root->id, kBucketRoot, [&](Bucket* bucket) {
      if (bucket->type == kBucketRoot) {
        ::store::PoolInfo* pool = cdmap->mutable_pool();
        pool->set_available_capacity(static_cast<uint32_t>(bucket->statistic.available));
        pool->set_total_capacity(static_cast<uint32_t>(bucket->statistic.capacity));
      } else if (bucket->type == kBucketDisk) {
        const auto* disk = static_cast<const Disk*>(bucket);
        info.set_vdisk_id(disk->disk_id);
        // This lookup runs under the topology's shared lock, so nothing it calls may wait for that
        // lock exclusively.
        info.set_session_id(GetVDiskSessionID(disk->disk_id));
        info.set_io_address(disk->addr);
        info.set_qna_address(disk->qna_addr);
        // The same message serves the whole walk, so add has to copy or serialise it before
        // returning. The four fields are set anew for each disk, and nothing of the previous one
        // is left over.
        add(info);
      }
    });
  }
}

void CDMapMgt::GenVdiskSets(::store::ChunkDistributionMap* cdmap) {
  QN_LOG(debug) << "GenVdiskSets start.";
  ::store::VDiskSet* vdisks = cdmap->mutable_vdisks_set();
  // Emptied first, so a map that already carries a set gets it replaced, not extended.
  vdisks->Clear();
  WalkVdisks(cdmap, [vdisks](::store::VDiskInfo& info) { *vdisks->add_vdisks_set() = info; });
  QN_LOG(debug) << "GenVdiskSets end.";
}

}  // namespace dovex::orvo::store::qn
