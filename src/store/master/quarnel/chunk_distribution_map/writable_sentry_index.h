// What a chunk-id allocation reads of all of a pool's sentries, kept up to
// date as ids are given instead of gathered again by every request: which
// positions may give ids (one bit each, so that a round-robin scan steps over
// a run of read-only PGs a word at a time), and, over the writable positions
// among the first `examined`, their number, the sum of their progress
// (next_id / stride) and how many stand at each progress, the least advanced
// of which tells whether the pool lags.
//
// Built from the sentries and a writability test; valid until the sentries,
// the stride, the examined count or the writability change (the owner drops
// it then). Not thread-safe, like the allocator that holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace dovex::orvo::store::qn {

struct PGChunkIDSentry;

class WritableSentryIndex {
 public:
  // Reads every sentry once: position p is writable when
  // `writable(index of sentries[p].pg_id)` holds.
  void Build(const std::vector<PGChunkIDSentry>& sentries, uint32_t stride, uint32_t examined,
             const std::function<bool(uint32_t index)>& writable);
  void Forget() { built_ = false; }
  bool BuiltFor(size_t sentries, uint32_t stride, uint32_t examined) const {
    return built_ && size_ == sentries && stride_ == stride && examined_ == examined;
  }

  // How many positions on from `from` (< size, counting round the end) the
  // first writable one lies: 0 when `from` is writable; the size when none is.
  uint32_t DistanceToWritable(uint32_t from) const;

  // Over the writable positions among the first `examined`:
  uint32_t counted() const { return counted_; }
  uint64_t progress_sum() const { return progress_sum_; }
  // The least progress among them; 0 when there are none.
  uint64_t least_progress() const {
    return progress_count_.empty() ? 0 : progress_count_.begin()->first;
  }
  // Those positions in ascending order.
  void CountedPositions(std::vector<uint32_t>* out) const;

  // The writable sentry at `position` gave one id: its progress rose from
  // `old_progress` by one.
  void Advanced(uint32_t position, uint64_t old_progress);

 private:
  // The first writable position at or after `from`, or size_ when none is.
  uint32_t NextWritable(uint32_t from) const;

  bool built_ = false;
  uint32_t size_ = 0;
  uint32_t stride_ = 0;
  uint32_t examined_ = 0;
  std::vector<uint64_t> bits_;  // bit p of word p / 64: position p is writable
  uint32_t counted_ = 0;
  uint64_t progress_sum_ = 0;
  std::map<uint64_t, uint32_t> progress_count_;  // progress -> counted positions at it
};

}  // namespace dovex::orvo::store::qn
