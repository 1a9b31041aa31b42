// The chunk-id reserve record of a pool ("/qn/chunkinfo/chunk_id_sentry_ver1/"
// + pool id, a store::PoolChunkIDSentry): per PG the end of its reserve, a
// bound above every id the PG has given or may give before the next write of
// the record. A master that starts continues each PG from its stored bound,
// so no id is given twice across restarts and leader changes.
//
// Writers (the reserve extension of allocation, the expansion for new PGs,
// the start-up load) claim the pool's write-idle flag before they read or
// build the record, so that at most one write is in flight and every writer
// computes from the last written bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/master/common/record_write.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_allocator.h"

namespace store {
class PoolChunkIDSentry;
}  // namespace store

namespace dovex::orvo::store::qn {

// "/qn/chunkinfo/chunk_id_sentry_ver1/" + the pool id in decimal.
std::string ChunkIdSentryKey(uint8_t pool_id);

// The write of a pool's reserve record `value`, landing only while the record
// is still at `revision` (0: absent), so that a write whose answer was lost
// can never land after a later one and take bounds back below ids given.
RecordWrite SentryRecordWrite(uint8_t pool_id, std::string value, int64_t revision);

// Rebases the sentries of positions [begin, min(size, end)) above every
// stored bound: next_id = stride * ceil(max / stride) + i.
void RebaseChunkIDSentry(std::vector<PGChunkIDSentry>* sentries, uint32_t begin, uint32_t end,
                         uint64_t max, uint32_t stride);
// The first `count` of them, for a record written under another pool
// version.
void CorrectChunkIDSentry(std::vector<PGChunkIDSentry>* sentries, uint32_t count, uint64_t max,
                          uint32_t stride);

// The stored bounds as fresh sentries: position i holds the entry of PG index
// i with next_id = its bound (low 56 bits; the pool byte some writers put on
// top is not part of the counter), need_reserve set and reserved_end 0; *max
// is the largest bound. Entries are placed by their index, the higher bound
// winning for an index given twice; a position the record skips starts above
// every stored bound (stride * ceil(max / stride) + i), so that a PG whose
// bound is lost never gives an id below another's.
std::vector<PGChunkIDSentry> SentriesFromRecord(const ::store::PoolChunkIDSentry& record,
                                                uint8_t pool_id, uint32_t stride, uint64_t* max);

// The record of a reserve extension: every sentry's reserved_end, raised by
// `step` (stride * reserve count) for the ones that need a reserve.
void BuildExtensionRecord(const std::vector<PGChunkIDSentry>& sentries, uint64_t pool_ver,
                          uint64_t step, ::store::PoolChunkIDSentry* record);

// Installs a written extension: each entry that differs from its sentry's
// reserved_end becomes the new end and clears need_reserve (a PG found low
// while the write was in flight keeps its flag). Returns the ids added, in
// reserves of one PG each (sum of (new - old) / stride).
uint32_t ApplyExtensionRecord(const ::store::PoolChunkIDSentry& record, uint32_t stride,
                              std::vector<PGChunkIDSentry>* sentries);

}  // namespace dovex::orvo::store::qn
