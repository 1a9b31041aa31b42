// The first build of a new pool's map, made ahead: its creation makes each
// PG's entry (stored form, its bytes and its client entry) as it places the
// PG, a slice at a time, so that the build that publishes the map finds
// them made instead of encoding 65,536 PGs in one update-thread task.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "common/assertion.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/chunk_distribution_map/client_map.h"

namespace dovex::orvo::store::qn {

BuiltPG NewBuiltPG(std::shared_ptr<const ::store::DBPGInfo> record) {
  BuiltPG entry;
  if (!record->SerializeToString(&entry.stored_bytes)) {
    common::assertion::Fail("db_cdmap.SerializeToString(&value) == true", ORVO_LOG_SITE,
                            __PRETTY_FUNCTION__);
  }
  entry.client_entry = InstallFormPGBytes(*record);
  entry.record = std::move(record);
  return entry;
}

void CDMapMgt::SeedFirstBuild(uint8_t pool_id, std::vector<BuiltPG> pgs) {
  auto seed = std::make_unique<BuiltPoolMap>();
  {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    if (pool_cdmaps_[pool_id] != nullptr) return;
    seed->removals = removals_[pool_id];
  }
  for (const BuiltPG& entry : pgs) seed->pgs_with_generation += entry.record->pg_gen() != 0;
  seed->pgs = std::move(pgs);
  seed->seed = true;
  built_[pool_id] = std::move(seed);
}

}  // namespace dovex::orvo::store::qn
