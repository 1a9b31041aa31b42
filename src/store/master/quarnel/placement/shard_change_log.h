// The recent changes of a vdisk index, numbered, for readers that keep shard
// counts of their own: each PG listed on a vdisk (+1) or taken off it (-1)
// gets the next number. Only the latest changes are kept; a change that
// cannot be told apart (a whole pool or the whole index dropped) makes every
// earlier number unreadable. A reader that finds its number unreadable
// counts afresh from the index.
//
// Every log numbers from its own range, above every earlier log's, so that a
// number taken from one index is never read in another that took its place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace dovex::orvo::store::qn {

struct ShardChange {
  uint32_t vdisk_id;
  uint32_t pg_id;
  int32_t delta;  // +1 listed, -1 taken off
};

class ShardChangeLog {
 public:
  ShardChangeLog() : first_(NewRange()), next_(first_) {}

  // The number the next change gets.
  uint64_t next() const { return next_; }
  void Listed(uint32_t vdisk_id, uint32_t pg_id) { Add({vdisk_id, pg_id, +1}); }
  void Unlisted(uint32_t vdisk_id, uint32_t pg_id) { Add({vdisk_id, pg_id, -1}); }
  // Changes that are not told one by one: nothing before now can be read.
  void Reset() {
    changes_.clear();
    first_ = ++next_;
  }
  // fn(change) for every change numbered `from` on, in order; false, with no
  // call, when some of them are no longer kept.
  template <class Fn>
  bool ForEachSince(uint64_t from, Fn&& fn) const {
    if (from < first_ || from > next_) return false;
    for (size_t i = static_cast<size_t>(from - first_); i < changes_.size(); ++i) fn(changes_[i]);
    return true;
  }

 private:
  static constexpr size_t kKept = 1 << 16;

  // The first number of a new log's range; a range holds 2^40 changes.
  static uint64_t NewRange() {
    static std::atomic<uint64_t> next_range{0};
    return next_range.fetch_add(uint64_t{1} << 40, std::memory_order_relaxed);
  }

  void Add(const ShardChange& change) {
    if (changes_.size() == kKept) {
      changes_.pop_front();
      ++first_;
    }
    changes_.push_back(change);
    ++next_;
  }

  std::deque<ShardChange> changes_;
  uint64_t first_;  // the number of changes_.front()
  uint64_t next_;
};

}  // namespace dovex::orvo::store::qn
