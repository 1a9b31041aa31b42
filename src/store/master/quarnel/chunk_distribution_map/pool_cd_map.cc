/*
 * Keeps a pool's map in two slots and switches between them. NotifyChange builds the next map,
 * stored parts and served bytes together, in the slot not in use; ExchangeMap then makes it
 * current and empties the old one, so the two calls must alternate. The queries read the current
 * slot alone and report its absence, or 0, before the first exchange and after Exit. Served bytes
 * are shared with readers by pointer, which is why they are replaced and not edited while someone
 * may hold them.
 */
#include "store/master/quarnel/chunk_distribution_map/pool_cd_map.h"

#include <atomic>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/client_map.h"
#include "store/master/quarnel/env/wire_field.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

// Atomic, so that pool maps constructed on different threads still get different numbers. The
// first is 1, so 0 never names a map unless the counter wraps.
uint64_t NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

}  // namespace

PoolCDMap::PoolCDMap(uint8_t pool_id, int64_t reserve_cnt)
    : pool_id_(pool_id), serial_(NextSerial()), allocator_(reserve_cnt) {}

PoolCDMap::~PoolCDMap() { Exit(); }

void PoolCDMap::Exit() {
  QN_LOG(debug) << "Start.";
  // Resetting an empty slot does nothing, so the destructor may run this again after an explicit
  // call.
  for (auto& slot : slots_) slot.reset();
  QN_LOG(debug) << "End.";
}

uint64_t PoolCDMap::InstalledCDMapVersion() const {
  const Slot* cur = Current();
  // Read from the slot and not from the counter, which may already have moved on for a map not yet
  // installed.
  return cur == nullptr ? QN_INVALID_CDMAP_VERSION : cur->stored.cdmap_ver;
}

// The result is dropped on purpose of the interface: without a current map, ParseServed returns
// before it touches `out`.
void PoolCDMap::GetCurCDMap(::store::ChunkDistributionMap& out) const { ParseServed(&out); }

void PoolCDMap::GetCurDBCDMap(::store::DBCDMapInfo& out) const {
  const Slot* cur = Current();
  if (cur == nullptr) return;
  // Cleared only after the null check, so that an empty slot leaves the caller's message as it
  // was.
  out.Clear();
  out.set_cdmap_ver(cur->stored.cdmap_ver);
  *out.mutable_pool_info() = *cur->stored.pool_info;
  out.mutable_pgs_set()->Reserve(static_cast<int>(cur->stored.pgs->size()));
  for (const auto& pg : *cur->stored.pgs) *out.add_pgs_set() = *pg;
}

void PoolCDMap::GetDBCDMapInfo(::store::DBCDMapInfo& out) const {
  if (Current() == nullptr) {
    common::assertion::Fail("db_cdmap_[cur_map_idx_] != nullptr", ORVO_LOG_SITE,
                            __PRETTY_FUNCTION__);
  }
  GetCurDBCDMap(out);
}

bool PoolCDMap::HasCurDBCDMap() const { return Current() != nullptr; }

MapInstall SplitStoredMap(const ::store::DBCDMapInfo& record) {
  MapInstall map;
  map.cdmap_ver = record.cdmap_ver();
  map.pool_info = std::make_shared<const ::store::PoolInfo>(record.pool_info());
  auto pgs = std::make_shared<StoredPGs>();
  auto entries = std::make_shared<std::string>();
  pgs->reserve(static_cast<size_t>(record.pgs_set_size()));
  for (const auto& pg : record.pgs_set()) {
    // Each PG is copied into its own shared record, so the parts outlive `record`. The vdisk set
    // stays null, which leaves it to the filler at the install.
    pgs->push_back(std::make_shared<const ::store::DBPGInfo>(pg));
    AppendLengthDelimited(::store::ChunkProtectGroupSet::kPgsFieldNumber, InstallFormPGBytes(pg),
                          entries.get());
  }
  map.pgs = std::move(pgs);
  map.client_pgs = std::move(entries);
  return map;
}

void PoolCDMap::NotifyChange(const ::store::DBCDMapInfo& db_cdmap,
                             const VdiskSetFiller& fill_vdisks) {
  NotifyChange(SplitStoredMap(db_cdmap), fill_vdisks);
}

void PoolCDMap::NotifyChange(const MapInstall& map, const VdiskSetFiller& fill_vdisks) {
  // Flips between 0 and 1. The first install goes to slot 1, as cur_map_idx_ starts at 0.
  const uint32_t new_map_idx = (cur_map_idx_ + 1) & 1;
  // One slot holds both the stored and the client map of a version.
  if (slots_[new_map_idx] != nullptr) {
    common::assertion::Fail("db_cdmap_[new_map_idx] == nullptr", ORVO_LOG_SITE,
                            __PRETTY_FUNCTION__);
  }
  ORVO_ASSERT(map.pool_info != nullptr && map.pgs != nullptr && map.client_pgs != nullptr);
  auto slot = std::make_unique<Slot>();
  slot->stored = map;
  // The client map's fields in order: version and pool (the pool with the
  // filler's capacity figures), the PG list from the entries, the vdisks.
  ::store::ChunkDistributionMap head;
  // The served version is the counter at this moment, while the stored parts keep the version that
  // came with `map`.
  head.set_cdmap_ver(cdmap_ver_);
  *head.mutable_pool() = *map.pool_info;
  if (fill_vdisks) fill_vdisks(&head);
  std::shared_ptr<const std::string> vdisks = map.vdisk_set;
  // A vdisk set handed in with the map wins over what the filler made; the filler still runs for
  // its changes to the pool description.
  if (vdisks == nullptr && head.has_vdisks_set()) {
    vdisks = std::make_shared<const std::string>(head.vdisks_set().SerializeAsString());
  }
  // Must go before the head is serialised. The set is appended separately below, and a parser
  // merges a message field that occurs twice, which would double its repeated entries.
  head.clear_vdisks_set();
  std::shared_ptr<std::string> bytes =
      spare_bytes_ != nullptr ? std::move(spare_bytes_) : std::make_shared<std::string>();
  bytes->clear();
  bytes->reserve(head.ByteSizeLong() + map.client_pgs->size() +
                 (vdisks != nullptr ? vdisks->size() : 0) + 16);
  head.AppendToString(bytes.get());
  // Protobuf allows a message to be put together by appending encoded fields, so the PG entries go
  // in as they are, without being parsed.
  AppendLengthDelimited(::store::ChunkDistributionMap::kPgsSetFieldNumber, *map.client_pgs,
                        bytes.get());
  if (vdisks != nullptr) {
    AppendLengthDelimited(::store::ChunkDistributionMap::kVdisksSetFieldNumber, *vdisks,
                          bytes.get());
  }
  slot->served_ver = cdmap_ver_;
  // Moved out only now, after the head has been serialised with it.
  slot->served_pool = std::make_unique<::store::PoolInfo>(std::move(*head.mutable_pool()));
  slot->served_bytes = std::move(bytes);
  // Both are contained in served_bytes by now; dropping the slot's references lets their memory go
  // once no one else holds them.
  slot->stored.client_pgs.reset();
  slot->stored.vdisk_set.reset();
  slots_[new_map_idx] = std::move(slot);
}

void PoolCDMap::ExchangeMap() {
  const uint32_t new_map_idx = (cur_map_idx_ + 1) & 1;
  ORVO_ASSERT(slots_[new_map_idx] != nullptr);
  // Has to be read before anything else changes the slots or the index. The counter thereby
  // returns to the installed version if it had run past it.
  cdmap_ver_ = slots_[new_map_idx]->stored.cdmap_ver;
  if (slots_[cur_map_idx_] != nullptr) {
    // Under the pool's exclusive lock no reader takes a copy meanwhile: one
    // holder means the slot's alone.
    std::shared_ptr<const std::string> replaced = std::move(slots_[cur_map_idx_]->served_bytes);
    if (replaced.use_count() == 1) spare_bytes_ = std::const_pointer_cast<std::string>(replaced);
  }
  // Leaves the old slot empty, which the next NotifyChange checks for. `replaced` keeps the old
  // bytes alive up to here, and readers with their own pointer keep them longer.
  slots_[cur_map_idx_].reset();
  cur_map_idx_ = new_map_idx;
  ++installs_;
}

void PoolCDMap::ServeVdisksAgain(const VdiskSetFiller& fill_vdisks) {
  Slot* cur = slots_[cur_map_idx_].get();
  if (cur == nullptr) return;
  ::store::ChunkDistributionMap served;
  const bool parsed = served.ParseFromString(*cur->served_bytes);
  ORVO_ASSERT(parsed == true);
  fill_vdisks(&served);
  *cur->served_pool = served.pool();
  // A new string takes the place of the old one, so a reader that already took the bytes keeps a
  // consistent map. served_ver is left alone, so both byte strings go out under the same version.
  cur->served_bytes = std::make_shared<const std::string>(served.SerializeAsString());
}

bool PoolCDMap::ParseServed(::store::ChunkDistributionMap* out) const {
  const Slot* cur = Current();
  if (cur == nullptr) return false;
  const bool parsed = out->ParseFromString(*cur->served_bytes);
  ORVO_ASSERT(parsed == true);
  return true;
}

bool PoolCDMap::GetCDMap(uint64_t /*client_version*/,
                         ::store::ChunkDistributionMapResponse* response) const {
  QN_LOG(debug) << "pool_id: " << static_cast<uint32_t>(pool_id_) << ", cur cdmap: "
                << static_cast<const void*>(Current());
  const Slot* cur = Current();
  if (cur == nullptr) return false;
  response->set_r(0);
  response->set_is_incremental(false);
  // The version of the map handed out, not the counter, which runs one
  // ahead while a newer map is being written.
  response->set_req_pool_cdmap_ver(cur->served_ver);
  ParseServed(response->mutable_cdmap());
  return true;
}

bool PoolCDMap::GetServedMap(uint64_t* version, std::shared_ptr<const std::string>* bytes) const {
  const Slot* cur = Current();
  // The caller shares ownership of the bytes, so they stay valid after the pool's lock is released
  // and a newer map is installed.
  if (cur == nullptr) return false;
  *version = cur->served_ver;
  *bytes = cur->served_bytes;
  return true;
}

bool PoolCDMap::GetServedPool(::store::PoolInfo* pool) const {
  const Slot* cur = Current();
  if (cur == nullptr) return false;
  *pool = *cur->served_pool;
  return true;
}

bool PoolCDMap::GetStoredPool(::store::PoolInfo* pool) const {
  const Slot* cur = Current();
  if (cur == nullptr) return false;
  *pool = *cur->stored.pool_info;
  return true;
}

bool PoolCDMap::GetDBMapPG(uint32_t pg_id, ::store::DBPGInfo& out) const {
  const Slot* cur = Current();
  const uint32_t index = GetPGIndexByPGId(pg_id);
  if (cur == nullptr || index >= cur->stored.pgs->size()) return false;
  const ::store::DBPGInfo& pg = *(*cur->stored.pgs)[index];
  ORVO_ASSERT(pg.pg_id() == pg_id);
  out = pg;
  return true;
}

std::shared_ptr<const StoredPGs> PoolCDMap::CurrentPGs() const {
  const Slot* cur = Current();
  return cur == nullptr ? nullptr : cur->stored.pgs;
}

uint32_t PoolCDMap::Stride() const {
  const Slot* cur = Current();
  return cur == nullptr ? 0 : cur->stored.pool_info->total_pg_cnt();
}

uint32_t PoolCDMap::AvailPGCnt() const {
  const Slot* cur = Current();
  return cur == nullptr ? 0 : cur->stored.pool_info->avail_pg_cnt();
}

uint64_t PoolCDMap::PoolVersion() const {
  const Slot* cur = Current();
  return cur == nullptr ? 0 : cur->stored.pool_info->pool_ver();
}

}  // namespace dovex::orvo::store::qn
