/*
 * Keeps one slot per view node and marks which are in the tree. Retain fills in a slot's links,
 * and look-ups, counts and depths work from those marks and links.
 */
#include "store/master/quarnel/placement/dist_tree.h"

#include <algorithm>

namespace dovex::orvo::store::qn {

DistTree::DistTree(const RootView& view)
    : view_(&view), nodes_(view.size()), retained_(view.size(), 0) {
  if (!nodes_.empty()) Retain(kRoot);
}

void DistTree::Retain(uint32_t index) {
  retained_[index] = 1;
  nodes_[index].parent = view_->parent(index);
  nodes_[index].bucket = view_->bucket(index);
}

uint32_t FindDistTreeNode(const DistTree& tree, const Bucket* bucket) {
  const uint32_t index = tree.view().Find(bucket);
  // A bucket that is in the view but not retained also gives kNoNode.
  return index != RootView::kNoNode && tree.retained(index) ? index : RootView::kNoNode;
}

uint32_t DistTree::CountNodes() const {
  return static_cast<uint32_t>(std::count(retained_.begin(), retained_.end(), 1));
}

uint32_t DistTree::Depth(uint32_t index) const {
  uint32_t depth = 0;
  // The root gives 0, its child 1.
  for (uint32_t up = nodes_[index].parent; up != RootView::kNoNode; up = nodes_[up].parent) ++depth;
  return depth;
}

}  // namespace dovex::orvo::store::qn
