/*
 * Screens one push of chunk scrub results against the PG registry. AcceptedScrubResults tests each
 * result with IsScrubResultOfKnownShards, copies those that pass into a new set and counts the
 * others, so the pushed set stays as it was.
 */
#include "store/master/quarnel/pg_management/scrub_result_admission.h"

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"

namespace dovex::orvo::store::qn {

bool IsScrubResultOfKnownShards(const PGMgt& pgs, const QNChunkScrubResult& result) {
  const PGInfo* pg = pgs.GetPGInfoByPGId(result.pg_id);
  if (pg == nullptr || result.shards.empty()) return false;
  for (const auto& [vdisk_id, shard] : result.shards) {
    // One unknown vdisk refuses the whole result, its good shards included.
    if (pg->ShardFind(static_cast<int>(vdisk_id)) == nullptr) return false;
    // An entry without a valid shard is judged by its key alone; one keyed 7 that reports disk_id
    // 9 is refused, even if 9 holds a shard of the PG.
    if (shard && shard->disk_id != vdisk_id) return false;
  }
  return true;
}

ScrubScheduler::ResultSet AcceptedScrubResults(const PGMgt& pgs,
                                               const ScrubScheduler::ResultSet& pushed,
                                               size_t* dropped) {
  ScrubScheduler::ResultSet accepted;
  size_t refused = 0;
  for (const QNChunkScrubResult& result : pushed) {
    if (IsScrubResultOfKnownShards(pgs, result)) {
      accepted.insert(result);
      continue;
    }
    ++refused;
    ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, warning, 10, 5) << "Scrub result of chunk " << result.chunk_id << " of pg("
                                 << PGIDFormatter(result.pg_id)
                                 << ") dropped: the pg or one of its shards' vdisks is unknown.";
  }
  if (dropped != nullptr) *dropped = refused;
  return accepted;
}

}  // namespace dovex::orvo::store::qn
