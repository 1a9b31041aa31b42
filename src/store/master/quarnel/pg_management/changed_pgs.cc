/*
 * Keeps a list of marked indexes and a bitmap that stops repeats, until Take hands the list out.
 */
#include "store/master/quarnel/pg_management/changed_pgs.h"

namespace dovex::orvo::store::qn {

void ChangedPGs::Mark(uint32_t index) {
  if (all_) return;
  if (index >= marked_.size()) marked_.resize(static_cast<size_t>(index) * 2 + 64);
  if (marked_[index]) return;
  marked_[index] = true;
  indexes_.push_back(index);
}

void ChangedPGs::MarkAll() {
  all_ = true;
  indexes_.clear();
  marked_.clear();
}

bool ChangedPGs::Take(std::vector<uint32_t>* indexes) {
  if (all_) {
    all_ = false;
    return false;
  }
  // Unsets just the listed bits, so the cost follows the marks, not the pool's size.
  for (uint32_t index : indexes_) marked_[index] = false;
  indexes->swap(indexes_);
  indexes_.clear();
  return true;
}

}  // namespace dovex::orvo::store::qn
