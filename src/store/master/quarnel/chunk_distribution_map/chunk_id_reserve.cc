/*
 * Turns a pool's reserve record into per-PG sentries and back. SentriesFromRecord reads stored
 * bounds into fresh sentries, and the rebase functions lift them above every bound in line with
 * the stride. For an extension, BuildExtensionRecord computes raised ends without touching the
 * sentries, and ApplyExtensionRecord installs them after the write; in between, the sentries keep
 * their old ends.
 */
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"

#include <algorithm>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

// Rounds max up to a multiple of stride, which must not be 0. With stride 4, max 10 gives 4 * (13
// / 4) = 12, and max 12 stays 12: that id is still free, since a bound is exclusive.
uint64_t AboveAll(uint64_t max, uint32_t stride) {
  return stride * ((max + stride - 1) / stride);
}

}  // namespace

std::string ChunkIdSentryKey(uint8_t pool_id) {
  return "/qn/chunkinfo/chunk_id_sentry_ver1/" + std::to_string(pool_id);
}

RecordWrite SentryRecordWrite(uint8_t pool_id, std::string value, int64_t revision) {
  RecordWrite write;
  write.guard_key = ChunkIdSentryKey(pool_id);
  write.guard_revision = revision;
  write.records.emplace_back(write.guard_key, std::move(value));
  return write;
}

void RebaseChunkIDSentry(std::vector<PGChunkIDSentry>* sentries, uint32_t begin, uint32_t end,
                         uint64_t max, uint32_t stride) {
  if (stride == 0) return;
  const uint64_t base = AboveAll(max, stride);
  // Adding i to a multiple of the stride keeps next_id congruent to the position, so PGs rebased
  // on the same base still cannot meet.
  for (uint32_t i = begin; i < sentries->size() && i < end; ++i) {
    (*sentries)[i].next_id = base + i;
  }
}

void CorrectChunkIDSentry(std::vector<PGChunkIDSentry>* sentries, uint32_t count, uint64_t max,
                          uint32_t stride) {
  RebaseChunkIDSentry(sentries, 0, count, max, stride);
}

std::vector<PGChunkIDSentry> SentriesFromRecord(const ::store::PoolChunkIDSentry& record,
                                                uint8_t pool_id, uint32_t stride, uint64_t* max) {
  std::vector<PGChunkIDSentry> sentries;
  std::vector<bool> stored;
  *max = 0;
  for (const auto& entry : record.all_chunk_id_sentry()) {
    const uint32_t index = GetPGIndexByPGId(entry.pg_id());
    const uint64_t bound = GetChunkIdValue(entry.chunk_id_sentry());
    // Entries may come in any order, so the list grows to the highest index seen, and `stored`
    // tells filled positions from gaps.
    if (index >= sentries.size()) {
      sentries.resize(index + 1);
      stored.resize(index + 1, false);
    }
    // Taken only after the resize, which may move the elements.
    PGChunkIDSentry& s = sentries[index];
    if (stored[index] && s.next_id >= bound) continue;
    if (stored[index]) QN_LOG(warning) << "pg(" << PGIdText(entry.pg_id()) << ") stored twice";
    s.pg_id = entry.pg_id();
    s.next_id = bound;
    s.need_reserve = true;
    s.reserved_end = 0;
    stored[index] = true;
    *max = std::max(*max, bound);
  }
  // Gaps wait for a second pass because the largest bound is known only once every entry has been
  // read.
  for (uint32_t i = 0; i < sentries.size(); ++i) {
    if (stored[i]) continue;
    QN_LOG(warning) << "pg(" << PGIdText(MakePGId(pool_id, i))
                    << ") has no stored reserve: it starts above every stored one";
    sentries[i].pg_id = MakePGId(pool_id, i);
    sentries[i].next_id = stride == 0 ? *max + i : AboveAll(*max, stride) + i;
    sentries[i].need_reserve = true;
  }
  return sentries;
}

void BuildExtensionRecord(const std::vector<PGChunkIDSentry>& sentries, uint64_t pool_ver,
                          uint64_t step, ::store::PoolChunkIDSentry* record) {
  record->set_pool_ver(pool_ver);
  for (const PGChunkIDSentry& s : sentries) {
    ::store::PGChunkIDSentry* entry = record->add_all_chunk_id_sentry();
    entry->set_pg_id(s.pg_id);
    // A PG that needs nothing is written with its present end, which ApplyExtensionRecord skips as
    // unchanged. With stride 4 and step 128, an end of 400 becomes 528, later counted as (528 -
    // 400) / 4 = 32 ids.
    entry->set_chunk_id_sentry(s.need_reserve ? s.reserved_end + step : s.reserved_end);
  }
}

uint32_t ApplyExtensionRecord(const ::store::PoolChunkIDSentry& record, uint32_t stride,
                              std::vector<PGChunkIDSentry>* sentries) {
  uint32_t total = 0;
  for (const auto& entry : record.all_chunk_id_sentry()) {
    const uint32_t index = GetPGIndexByPGId(entry.pg_id());
    if (index >= sentries->size()) continue;
    PGChunkIDSentry& s = (*sentries)[index];
    if (entry.chunk_id_sentry() == s.reserved_end) continue;
    const uint64_t added = stride == 0 ? 0 : (entry.chunk_id_sentry() - s.reserved_end) / stride;
    QN_LOG(debug) << "pg(" << PGIdText(entry.pg_id()) << ") pg_reserv " << added << ".";
    s.reserved_end = entry.chunk_id_sentry();
    s.need_reserve = false;
    total += static_cast<uint32_t>(added);
  }
  return total;
}

}  // namespace dovex::orvo::store::qn
