// Which pushed chunk scrub results the master takes in. A stored result
// becomes the chunk list of a repair command, so a push may only speak of
// what the master knows: a PG the registry holds, and shards on vdisks that
// hold a shard of that PG. Anything else is dropped (and logged, at most a
// few lines per interval).
#pragma once

#include <cstddef>

#include "store/master/quarnel/pg_management/scrub_scheduler.h"

namespace dovex::orvo::store::qn {

class PGMgt;

// True when `result` names a PG of `pgs` and reports at least one shard,
// every one keyed by (and, when valid, on) a vdisk holding a shard of that
// PG. Update thread: PG records are read without a lock.
bool IsScrubResultOfKnownShards(const PGMgt& pgs, const QNChunkScrubResult& result);

// The results of one push that pass IsScrubResultOfKnownShards; *dropped
// (may be null) receives how many did not.
ScrubScheduler::ResultSet AcceptedScrubResults(const PGMgt& pgs,
                                               const ScrubScheduler::ResultSet& pushed,
                                               size_t* dropped);

}  // namespace dovex::orvo::store::qn
