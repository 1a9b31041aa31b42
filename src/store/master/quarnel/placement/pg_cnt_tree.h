// How many shards of one pool lie at or below every bucket of a root, while
// one disk choice runs: a disk node counts the PG ids of the pool that the PG
// core's vdisk index lists for the vdisk, plus one for every time the running
// choice took that disk; every other node the sum over the disks below it.
// The bucket weights divide by a node's count plus one, so a branch that
// already carries many of the pool's shards weighs less. One node per node of
// the choice's RootView, with the same indices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "store/master/quarnel/placement/root_view.h"

namespace dovex::orvo::store::qn {

class PoolPgIndex;

// A bucket's weight: `capacity` MiB per PG, over `pg_cnt` PGs plus one,
// truncated. A quotient beyond 32 bits (over 4 PiB per PG) stays at the
// largest weight rather than wrapping round to a light one.
inline uint32_t BucketWeight(uint64_t capacity, uint64_t pg_cnt) {
  return static_cast<uint32_t>(std::min<uint64_t>(capacity / (pg_cnt + 1), UINT32_MAX));
}

class PGCntTree {
 public:
  // An empty tree, as a choice creates it before building it.
  PGCntTree() = default;
  PGCntTree(const PGCntTree&) = delete;
  PGCntTree& operator=(const PGCntTree&) = delete;

  // Counts pool `pool_id` (1 to 255, else a failed check once a disk is met)
  // on every disk node, whatever the disk's status, and sums the counts up to
  // the root, in place of any earlier counts; `index` null counts nothing.
  // After BuildPGCntTreeRecurse.
  void CountPool(int32_t pool_id, const PoolPgIndex* index);

  uint32_t size() const { return static_cast<uint32_t>(pg_cnt_.size()); }
  // The node of `bucket` (null: failed check), or RootView::kNoNode with the
  // info line "Get pgcnt tree failed, bucket_id: ".
  uint32_t FindByBucket(const Bucket* bucket) const;
  uint32_t pg_cnt(uint32_t node) const { return pg_cnt_[node]; }
  // One more on the node and on every ancestor.
  void IncPGCntOfNode(uint32_t node);
  // One fewer on the node and on every ancestor, taking back an
  // IncPGCntOfNode (a count already 0 is a failed check).
  void DecPGCntOfNode(uint32_t node);

 private:
  friend void BuildPGCntTreeRecurse(PGCntTree* tree, const RootView& view);

  const RootView* view_ = nullptr;
  std::vector<uint32_t> pg_cnt_;
};

// Gives `tree` the shape of `view` (which outlives the tree): one node for
// every node of the view, the root's whole subtree in the view's order, each
// counting 0.
void BuildPGCntTreeRecurse(PGCntTree* tree, const RootView& view);
// For a disk bucket with a node in `tree` (null: failed check): one more on
// the node and on every ancestor. Any other bucket changes nothing.
void PGCntTreeIncPGCnt(PGCntTree& tree, const Bucket* bucket);

}  // namespace dovex::orvo::store::qn
