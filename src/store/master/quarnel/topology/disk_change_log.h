// The disks whose status, capacity or utilisation changed, numbered, for
// readers that keep what they judged of the disks: such a reader judges
// again only the disks listed since its last look. Only the latest changes
// are kept; a change that is not told disk by disk (a load, a change made
// in place outside the topology) makes every earlier number unreadable, and
// a reader that finds its number unreadable judges every disk afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace dovex::orvo::store::qn {

class DiskChangeLog {
 public:
  // The number the next change gets.
  uint64_t next() const { return next_; }
  void Changed(uint32_t disk_id) {
    if (disk_ids_.size() == kKept) {
      disk_ids_.pop_front();
      ++first_;
    }
    disk_ids_.push_back(disk_id);
    ++next_;
  }
  // Changes that are not told disk by disk: nothing before now can be read.
  void Reset() {
    disk_ids_.clear();
    first_ = ++next_;
  }
  // fn(disk_id) for every change numbered `from` on, in order; false, with
  // no call, when some of them are no longer kept.
  template <class Fn>
  bool ForEachSince(uint64_t from, Fn&& fn) const {
    if (from < first_ || from > next_) return false;
    for (size_t i = static_cast<size_t>(from - first_); i < disk_ids_.size(); ++i) fn(disk_ids_[i]);
    return true;
  }

 private:
  static constexpr size_t kKept = 1 << 12;

  std::deque<uint32_t> disk_ids_;
  uint64_t first_ = 0;  // the number of disk_ids_.front()
  uint64_t next_ = 0;
};

}  // namespace dovex::orvo::store::qn
