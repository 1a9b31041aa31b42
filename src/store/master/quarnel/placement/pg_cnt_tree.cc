/*
 * Keeps the pool's counts in a flat array parallel to the view's nodes. BuildPGCntTreeRecurse must
 * come first, since it sets the view that the other functions walk; CountPool then fills the disks
 * and sums upwards, and single increments or decrements follow the parent links to the root.
 */
#include "store/master/quarnel/placement/pg_cnt_tree.h"

#include "orvo_log.h"
#include "store/master/quarnel/placement/pool_pg_index.h"
#include "store/master/quarnel/topology/bucket.h"

namespace dovex::orvo::store::qn {

void BuildPGCntTreeRecurse(PGCntTree* tree, const RootView& view) {
  tree->view_ = &view;
  tree->pg_cnt_.assign(view.size(), 0);
}

void PGCntTree::CountPool(int32_t pool_id, const PoolPgIndex* index) {
  const RootView& view = *view_;
  pg_cnt_.assign(view.size(), 0);
  std::vector<uint32_t> pg_ids;
  for (uint32_t node = 0; node < view.size(); ++node) {
    const Bucket* bucket = view.bucket(node);
    if (bucket->type != kBucketDisk) continue;
    // Checked per disk, so a view without disks accepts whatever pool id it is given.
    if (pool_id <= 0) {
      common::assertion::Fail("pool_id > QN_INVALID_POOL_ID", ORVO_LOG_SITE, __PRETTY_FUNCTION__);
    }
    if (pool_id > UINT8_MAX) {
      common::assertion::Fail("pool_id <= UINT8_MAX", ORVO_LOG_SITE, __PRETTY_FUNCTION__);
    }
    if (index == nullptr) continue;
    pg_ids.clear();
    index->GetOnePoolPgidVecByVdiskId(static_cast<const Disk*>(bucket)->disk_id,
                                      static_cast<uint8_t>(pool_id), pg_ids);
    pg_cnt_[node] = static_cast<uint32_t>(pg_ids.size());
  }
  // Going backwards works because a parent's index is lower than its children's, so a node's sum
  // is complete before it is passed on. With root 0, host 1 and disks 2 and 3 counting 4 and 5,
  // the host reaches 9 and then adds 9 to the root.
  for (uint32_t node = size(); node-- > 1;) pg_cnt_[view.parent(node)] += pg_cnt_[node];
}

uint32_t PGCntTree::FindByBucket(const Bucket* bucket) const {
  QN_ASSERT_MSG(bucket != nullptr, "b != nullptr");
  // Before the tree is built there is no view, and the bucket counts as not found.
  const uint32_t node = view_ != nullptr ? view_->Find(bucket) : RootView::kNoNode;
  if (node == RootView::kNoNode) {
    QN_LOG(info) << "Get pgcnt tree failed, bucket_id: " << bucket->id << ".";
  }
  return node;
}

void PGCntTreeIncPGCnt(PGCntTree& tree, const Bucket* bucket) {
  QN_ASSERT_MSG(bucket != nullptr, "b != nullptr");
  if (bucket->type != kBucketDisk) return;
  const uint32_t node = tree.FindByBucket(bucket);
  if (node != RootView::kNoNode) tree.IncPGCntOfNode(node);
}

void PGCntTree::IncPGCntOfNode(uint32_t node) {
  for (; node != RootView::kNoNode; node = view_->parent(node)) ++pg_cnt_[node];
}

void PGCntTree::DecPGCntOfNode(uint32_t node) {
  for (; node != RootView::kNoNode; node = view_->parent(node)) {
    ORVO_ASSERT(pg_cnt_[node] > 0);
    --pg_cnt_[node];
  }
}

}  // namespace dovex::orvo::store::qn
