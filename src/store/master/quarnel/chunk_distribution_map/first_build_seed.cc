// The first build of a new pool's map, made ahead: its creation makes each
// PG's entry (stored form, its bytes and its client entry) as it places the
// PG, a slice at a time, so that the build that publishes the map finds
// them made, and both PG lists put together, instead of encoding 65,536 PGs
// in one update-thread task.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "common/assertion.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/chunk_distribution_map/client_map.h"
#include "store/master/quarnel/env/wire_field.h"

namespace dovex::orvo::store::qn {

void AppendSeedPG(std::shared_ptr<const ::store::DBPGInfo> record, BuiltPoolMap* seed) {
  BuiltPG& entry = seed->pgs.emplace_back();
  if (!record->SerializeToString(&entry.stored_bytes)) {
    common::assertion::Fail("db_cdmap.SerializeToString(&value) == true", ORVO_LOG_SITE,
                            __PRETTY_FUNCTION__);
  }
  entry.client_entry = InstallFormPGBytes(*record);
  seed->pgs_with_generation += record->pg_gen() != 0;
  entry.record = std::move(record);
  // The lists as the build would put them together: each field, and where
  // its bytes begin.
  auto append = [](uint32_t field, const std::string& bytes, AssembledPGs* list) {
    std::string& out = *list->bytes;
    AppendLengthDelimited(field, bytes, &out);
    list->at.push_back(static_cast<uint32_t>(out.size() - bytes.size()));
  };
  append(::store::DBCDMapInfo::kPgsSetFieldNumber, entry.stored_bytes, &seed->stored_pgs);
  append(::store::ChunkProtectGroupSet::kPgsFieldNumber, entry.client_entry, &seed->client_pgs);
}

void CDMapMgt::SeedFirstBuild(uint8_t pool_id, std::unique_ptr<BuiltPoolMap> seed) {
  {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    if (pool_cdmaps_[pool_id] != nullptr) return;
    seed->removals = removals_[pool_id];
  }
  seed->seed = true;
  built_[pool_id] = std::move(seed);
}

}  // namespace dovex::orvo::store::qn
