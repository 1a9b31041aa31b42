// Chunk-id allocation of one pool, as arithmetic on its per-PG sentries.
//
// A chunk id is the pool id in bits 63..56 over the low 56 bits of the giving
// PG's next id. The next id of the PG of index i stays congruent to i modulo
// the stride S (the pool's total PG count) and grows by S per id, so two PGs
// of a pool never give the same id; a PG gives ids only below the end of its
// reserve, which is in the store before the first id below it is given (see
// chunk_id_reserve.h), so that no id is given twice across restarts.
//
// Not thread-safe: the pool map guards its allocator with its allocation
// mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "store/master/quarnel/chunk_distribution_map/writable_sentry_index.h"

namespace dovex::orvo::store::qn {

// One PG's chunk-id state; the sentry of the PG of index i sits at position i.
struct PGChunkIDSentry {
  uint32_t pg_id = 0;          // pool id in the high 8 bits, index in the low 24
  bool need_reserve = false;   // found low: the next reserve write extends it
  uint64_t reserved_end = 0;   // end (exclusive) of the persisted reserve
  uint64_t next_id = 0;        // the next id it gives (low 56 bits are used)
};

// The configuration the allocation reads (qn_pg_need_catchup_cnt,
// qn_chunk_catchup_cnt, qn_catch_up_weight, qn_chunk_reserv_weight). The two
// weights are divisors: a 0 counts as 1.
struct ChunkAllocSettings {
  uint32_t pg_need_catchup_cnt = 64;
  uint32_t chunk_catchup_cnt = 6;
  uint32_t catch_up_weight = 10;
  uint32_t chunk_reserv_weight = 2;
};

// What one allocation saw.
struct ChunkAllocPass {
  uint32_t writable = 0;          // writable PGs among the first n sentries
  std::set<uint32_t> low_pgs;     // PG ids found at or below the low-water mark
  bool start_reserve = false;     // enough PGs ran low: a reserve write is due
};

class ChunkIdAllocator {
 public:
  // `reserve_cnt`: ids one reserve write adds per PG (at least 32; smaller
  // values count as 32). The low-water mark is a quarter of it.
  explicit ChunkIdAllocator(int64_t reserve_cnt);

  // Hands out up to `count` ids of pool `pool_id`, appending them to *ids in
  // the order given, from the PGs that `writable(index)` allows: round robin
  // over the sentries, every position examined before a request gives up,
  // with a share for the PGs that lag behind the pool's average when the
  // pool lags and the request is large. Marks the PGs it finds low. `stride`
  // is S, `avail` the pool's available PG count (only the first
  // min(sentries, avail) count towards the average). A stride of 0 hands out
  // nothing. `writable` is asked once per position and its answers are kept:
  // it must answer alike until ForgetWritable. A request's cost follows the
  // ids it gives and the positions it passes, not the pool's PG count.
  ChunkAllocPass Allocate(uint8_t pool_id, uint32_t stride, uint32_t avail,
                          const std::function<bool(uint32_t index)>& writable, uint32_t count,
                          const ChunkAllocSettings& settings, std::vector<uint64_t>* ids);

  // (reserved_end - next_id) / stride, as signed 64-bit with truncation.
  static int64_t Remaining(const PGChunkIDSentry& sentry, uint32_t stride);

  // Which PGs are writable may have changed (a new map): the next allocation
  // asks again.
  void ForgetWritable() { index_.Forget(); }

  // Changing the sentries through this reference makes the next allocation
  // read them all again.
  std::vector<PGChunkIDSentry>& mutable_sentries() {
    index_.Forget();
    return sentry_;
  }
  const std::vector<PGChunkIDSentry>& sentries() const { return sentry_; }
  uint32_t alloc_cursor() const { return alloc_cursor_; }
  void set_alloc_cursor(uint32_t cursor) { alloc_cursor_ = cursor; }
  uint64_t avg_progress() const { return avg_progress_; }
  void set_avg_progress(uint64_t avg) { avg_progress_ = avg; }
  int64_t reserve_cnt() const { return reserve_cnt_; }
  int64_t reserve_low_water() const { return reserve_low_water_; }
  // No reserve write of the pool is in flight. A writer claims the flag (sets
  // it false) before it reads or builds the record and gives it back when its
  // write has completed.
  bool sentry_write_idle() const { return sentry_write_idle_; }
  void set_sentry_write_idle(bool idle) { sentry_write_idle_ = idle; }

 private:
  // Gives one id from sentry `s` when it has ids left; marks it low when it
  // is at or below the low-water mark. True when it gave one.
  bool TryGive(uint32_t position, uint8_t pool_id, uint32_t stride, ChunkAllocPass* pass,
               std::vector<uint64_t>* ids);

  std::vector<PGChunkIDSentry> sentry_;
  WritableSentryIndex index_;  // of sentry_, kept up to date by TryGive
  uint32_t alloc_cursor_ = 0;   // round-robin position, kept between calls
  uint64_t avg_progress_ = 0;   // the pool's average progress at the last allocation
  int64_t reserve_cnt_;
  int64_t reserve_low_water_;
  bool sentry_write_idle_ = true;
};

}  // namespace dovex::orvo::store::qn
