#include "store/master/quarnel/chunk_distribution_map/pool_cd_map.h"

#include <atomic>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/client_map.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

uint64_t NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

}  // namespace

PoolCDMap::PoolCDMap(uint8_t pool_id, int64_t reserve_cnt)
    : pool_id_(pool_id), serial_(NextSerial()), allocator_(reserve_cnt) {}

PoolCDMap::~PoolCDMap() = default;

uint64_t PoolCDMap::InstalledCDMapVersion() const {
  const auto& cur = db_cdmap_[cur_map_idx_];
  return cur == nullptr ? QN_INVALID_CDMAP_VERSION : cur->cdmap_ver();
}

void PoolCDMap::GetCurCDMap(::store::ChunkDistributionMap& out) const {
  if (cdmap_[cur_map_idx_] != nullptr) out = *cdmap_[cur_map_idx_];
}

void PoolCDMap::GetCurDBCDMap(::store::DBCDMapInfo& out) const {
  if (db_cdmap_[cur_map_idx_] != nullptr) out = *db_cdmap_[cur_map_idx_];
}

void PoolCDMap::GetDBCDMapInfo(::store::DBCDMapInfo& out) const {
  ORVO_ASSERT(db_cdmap_[cur_map_idx_] != nullptr);
  out = *db_cdmap_[cur_map_idx_];
}

bool PoolCDMap::HasCurDBCDMap() const { return db_cdmap_[cur_map_idx_] != nullptr; }

void PoolCDMap::NotifyChange(const ::store::DBCDMapInfo& db_cdmap,
                             const VdiskSetFiller& fill_vdisks) {
  const uint32_t new_map_idx = (cur_map_idx_ + 1) & 1;
  ORVO_ASSERT(db_cdmap_[new_map_idx] == nullptr);
  ORVO_ASSERT(cdmap_[new_map_idx] == nullptr);
  db_cdmap_[new_map_idx] = std::make_unique<::store::DBCDMapInfo>(db_cdmap);
  cdmap_[new_map_idx] = std::make_unique<::store::ChunkDistributionMap>();
  DeriveClientMap(db_cdmap, ClientMapForm::kInstall, cdmap_ver_, cdmap_[new_map_idx].get());
  if (fill_vdisks) fill_vdisks(cdmap_[new_map_idx].get());
  cdmap_bytes_[new_map_idx] =
      std::make_shared<const std::string>(cdmap_[new_map_idx]->SerializeAsString());
}

void PoolCDMap::ExchangeMap() {
  const uint32_t new_map_idx = (cur_map_idx_ + 1) & 1;
  ORVO_ASSERT(db_cdmap_[new_map_idx] != nullptr);
  cdmap_ver_ = db_cdmap_[new_map_idx]->cdmap_ver();
  db_cdmap_[cur_map_idx_].reset();
  cdmap_[cur_map_idx_].reset();
  cdmap_bytes_[cur_map_idx_].reset();
  cur_map_idx_ = new_map_idx;
}

bool PoolCDMap::GetCDMap(uint64_t /*client_version*/,
                         ::store::ChunkDistributionMapResponse* response) const {
  QN_LOG(debug) << "pool_id: " << static_cast<uint32_t>(pool_id_) << ", cur cdmap: "
                << static_cast<const void*>(&cdmap_);
  const auto& cur = cdmap_[cur_map_idx_];
  if (cur == nullptr) return false;
  response->set_r(0);
  response->set_is_incremental(false);
  // The version of the map handed out, not the counter, which runs one
  // ahead while a newer map is being written.
  response->set_req_pool_cdmap_ver(cur->cdmap_ver());
  *response->mutable_cdmap() = *cur;
  return true;
}

bool PoolCDMap::GetServedMap(uint64_t* version, std::shared_ptr<const std::string>* bytes) const {
  const auto& cur = cdmap_[cur_map_idx_];
  if (cur == nullptr) return false;
  *version = cur->cdmap_ver();
  *bytes = cdmap_bytes_[cur_map_idx_];
  return true;
}

bool PoolCDMap::GetServedPool(::store::PoolInfo* pool) const {
  const auto& cur = cdmap_[cur_map_idx_];
  if (cur == nullptr) return false;
  *pool = cur->pool();
  return true;
}

bool PoolCDMap::GetDBMapPG(uint32_t pg_id, ::store::DBPGInfo& out) const {
  const auto& cur = db_cdmap_[cur_map_idx_];
  const uint32_t index = GetPGIndexByPGId(pg_id);
  if (cur == nullptr || index >= static_cast<uint32_t>(cur->pgs_set_size())) return false;
  ORVO_ASSERT(cur->pgs_set(static_cast<int>(index)).pg_id() == pg_id);
  out = cur->pgs_set(static_cast<int>(index));
  return true;
}

uint32_t PoolCDMap::Stride() const {
  const auto& cur = db_cdmap_[cur_map_idx_];
  return cur == nullptr ? 0 : cur->pool_info().total_pg_cnt();
}

uint32_t PoolCDMap::AvailPGCnt() const {
  const auto& cur = db_cdmap_[cur_map_idx_];
  return cur == nullptr ? 0 : cur->pool_info().avail_pg_cnt();
}

uint64_t PoolCDMap::PoolVersion() const {
  const auto& cur = db_cdmap_[cur_map_idx_];
  return cur == nullptr ? 0 : cur->pool_info().pool_ver();
}

}  // namespace dovex::orvo::store::qn
