/*
 * Hands out chunk ids from the id ranges reserved per PG. A request is served round robin from a
 * cursor kept between calls; when some PG lags, part of it goes to the PGs least far along. Both
 * paths take ids through one step that also notes PGs running low, and the pass returned says
 * whether to start a new reserve. Sentries, cursor and average change without a lock here.
 */
#include "store/master/quarnel/chunk_distribution_map/chunk_id_allocator.h"

#include <algorithm>

#include "orvo_log.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr int64_t kMinReserveCnt = 32;

uint32_t AtLeastOne(uint32_t weight) { return weight == 0 ? 1 : weight; }

}  // namespace

ChunkIdAllocator::ChunkIdAllocator(int64_t reserve_cnt)
    : reserve_cnt_(std::max(reserve_cnt, kMinReserveCnt)),
      reserve_low_water_(reserve_cnt_ >> 2) {}

int64_t ChunkIdAllocator::Remaining(const PGChunkIDSentry& sentry, uint32_t stride) {
  // A tail shorter than one stride counts as nothing: a span of 10 at stride 4 leaves 2 ids.
  const int64_t span = static_cast<int64_t>(sentry.reserved_end - sentry.next_id);
  return span / static_cast<int64_t>(stride);
}

bool ChunkIdAllocator::TryGive(uint32_t position, uint8_t pool_id, uint32_t stride,
                               ChunkAllocPass* pass, std::vector<uint64_t>* ids) {
  PGChunkIDSentry& s = sentry_[position];
  const int64_t remaining = Remaining(s, stride);
  // Checked before giving, so a PG is noted as low while it still has ids, and also when it has
  // none.
  if (remaining <= reserve_low_water_) {
    s.need_reserve = true;
    pass->low_pgs.insert(s.pg_id);
    QN_LOG(debug) << "pg(" << PGIdText(s.pg_id) << ") need to reserv.";
  }
  if (remaining <= 0) return false;
  ids->push_back(MakeChunkId(pool_id, s.next_id));
  // Takes the progress before the step, so it must run before next_id moves.
  index_.Advanced(position, s.next_id / stride);
  s.next_id += stride;
  return true;
}

ChunkAllocPass ChunkIdAllocator::Allocate(uint8_t pool_id, uint32_t stride, uint32_t avail,
                                          const std::function<bool(uint32_t index)>& writable,
                                          uint32_t count, const ChunkAllocSettings& settings,
                                          std::vector<uint64_t>* ids) {
  ChunkAllocPass pass;
  const uint32_t n_sentries = static_cast<uint32_t>(sentry_.size());
  if (n_sentries == 0 || stride == 0) return pass;

  // Which PGs may give ids, how far they have come, and whether one lags.
  const uint32_t examined = std::min(n_sentries, avail);
  // The writable callback is asked only when the index is rebuilt.
  if (!index_.BuiltFor(n_sentries, stride, examined)) {
    index_.Build(sentry_, stride, examined, writable);
  }
  pass.writable = index_.counted();
  if (pass.writable == 0) return pass;
  // Compares with the average the previous call left; the next line renews it.
  const bool lagging = index_.least_progress() + settings.pg_need_catchup_cnt < avg_progress_;
  avg_progress_ = index_.progress_sum() / examined;

  uint32_t catch_up = 0;
  if (lagging && count > settings.chunk_catchup_cnt) {
    const uint32_t weight = AtLeastOne(settings.catch_up_weight);
    // Rounded up: 10 ids at weight 4 give 3 to catch-up and 7 to round robin.
    catch_up = count / weight + (count % weight != 0 ? 1 : 0);
  }
  const uint32_t round_robin = count - catch_up;

  // Round robin: each id comes from the next position that can give one,
  // stepping over read-only ones; a request ends when a whole turn over the
  // sentries found none (the cursor is then back where the turn began).
  if (alloc_cursor_ >= n_sentries) alloc_cursor_ %= n_sentries;
  bool exhausted = false;
  for (uint32_t given = 0; given < round_robin && !exhausted; ++given) {
    uint32_t passed = 0;  // positions this scan has moved the cursor over
    bool gave = false;
    while (!gave && !exhausted) {
      const uint32_t distance = index_.DistanceToWritable(alloc_cursor_);
      if (passed + distance >= n_sentries) {
        // Moves the rest of the turn: of 4 sentries, begun at 2 with 3 passed, the cursor goes
        // from 1 back to 2.
        alloc_cursor_ = (alloc_cursor_ + (n_sentries - passed)) % n_sentries;
        exhausted = true;
        break;
      }
      const uint32_t position = (alloc_cursor_ + distance) % n_sentries;
      passed += distance + 1;
      alloc_cursor_ = (position + 1) % n_sentries;
      gave = TryGive(position, pool_id, stride, &pass, ids);
      exhausted = !gave && passed == n_sentries;
    }
  }

  // Catch-up: one id per writable PG in ascending progress, wrapping around.
  if (!exhausted && catch_up > 0) {
    std::vector<uint32_t> writable_positions;
    index_.CountedPositions(&writable_positions);
    // Sorted once; q carries over between ids, so with 3 PGs a fourth id comes from the first
    // again.
    std::stable_sort(writable_positions.begin(), writable_positions.end(),
                     [&](uint32_t a, uint32_t b) {
                       return sentry_[a].next_id / stride < sentry_[b].next_id / stride;
                     });
    const uint32_t w = pass.writable;
    uint32_t q = 0;
    for (uint32_t given = 0; given < catch_up; ++given) {
      uint32_t scanned = 0;
      for (; scanned < w; ++scanned) {
        const bool gave = TryGive(writable_positions[q], pool_id, stride, &pass, ids);
        q = (q + 1) % w;
        if (gave) break;
      }
      // Every writable PG refused in a row, so ids may end up shorter than count.
      if (scanned == w) break;
    }
  }

  const uint32_t weight = AtLeastOne(settings.chunk_reserv_weight);
  // With 10 writable PGs at weight 4 the bound is 2, so a third low PG is needed.
  pass.start_reserve = pass.low_pgs.size() > pass.writable / weight && sentry_write_idle_;
  return pass;
}

}  // namespace dovex::orvo::store::qn
