/*
 * Keeps a bitmap of writable positions plus running progress totals, so that both can be read
 * without walking the sentries again. Build fills everything in one pass; after that Advanced
 * adjusts only the totals, while the bitmap stays fixed until the next Build.
 */
#include "store/master/quarnel/chunk_distribution_map/writable_sentry_index.h"

#include "store/master/quarnel/chunk_distribution_map/chunk_id_allocator.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {

void WritableSentryIndex::Build(const std::vector<PGChunkIDSentry>& sentries, uint32_t stride,
                                uint32_t examined,
                                const std::function<bool(uint32_t index)>& writable) {
  size_ = static_cast<uint32_t>(sentries.size());
  stride_ = stride;
  examined_ = examined;
  bits_.assign((size_ + 63) / 64, 0);
  counted_ = 0;
  progress_sum_ = 0;
  progress_count_.clear();
  for (uint32_t p = 0; p < size_; ++p) {
    if (!writable(GetPGIndexByPGId(sentries[p].pg_id))) continue;
    bits_[p / 64] |= uint64_t{1} << (p % 64);
    // Positions past the examined ones still get their bit, so scans find them, but stay out of
    // the totals.
    if (p >= examined_) continue;
    const uint64_t progress = sentries[p].next_id / stride_;
    ++counted_;
    progress_sum_ += progress;
    ++progress_count_[progress];
  }
  built_ = true;
}

uint32_t WritableSentryIndex::NextWritable(uint32_t from) const {
  size_t word = from / 64;
  // The mask drops positions below `from`: 70 starts in word 1 with its low 6 bits cleared. `from`
  // must be below size_, or the word may not exist.
  uint64_t bits = bits_[word] & (~uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++word == bits_.size()) return size_;
    bits = bits_[word];
  }
  // Bits past the last position are never set.
  return static_cast<uint32_t>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
}

uint32_t WritableSentryIndex::DistanceToWritable(uint32_t from) const {
  uint32_t next = NextWritable(from);
  if (next < size_) return next - from;
  next = NextWritable(0);
  // With size 100, `from` 70 and only 3 writable, this gives 100 - 70 + 3 = 33.
  return next < from ? size_ - from + next : size_;
}

void WritableSentryIndex::CountedPositions(std::vector<uint32_t>* out) const {
  out->clear();
  out->reserve(counted_);
  for (uint32_t p = NextWritable(0); p < examined_ && p < size_; p = NextWritable(p + 1)) {
    out->push_back(p);
    // Stepping on would ask for position size_, which has no word when size_ is a multiple of 64.
    if (p + 1 == size_) break;
  }
}

void WritableSentryIndex::Advanced(uint32_t position, uint64_t old_progress) {
  if (position >= examined_) return;
  auto at = progress_count_.find(old_progress);
  if (at == progress_count_.end()) return;  // not a counted position
  ++progress_sum_;
  if (--at->second == 0) {
    at = progress_count_.erase(at);
  } else {
    ++at;
  }
  // `at` is now the next higher progress, if any: {4:1, 5:2} advanced from 4 becomes {5:3}.
  if (at != progress_count_.end() && at->first == old_progress + 1) {
    ++at->second;
  } else {
    progress_count_.emplace_hint(at, old_progress + 1, 1);
  }
}

}  // namespace dovex::orvo::store::qn
