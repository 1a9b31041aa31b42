// The distribution tree of one disk choice: the shape of the root's subtree
// less the fault domains the choice leaves out (and everything below them),
// with, at every node, how many of the PG's shards lie at or below it and the
// node's weight. The choice reads and raises the counts to spread the shards
// over the fault domains. It shares the node indices of the choice's
// RootView; a node is in the tree once it is retained.
#pragma once

#include <cstdint>
#include <vector>

#include "store/master/quarnel/placement/root_view.h"

namespace dovex::orvo::store::qn {

struct DistTreeNode {
  uint32_t parent = RootView::kNoNode;  // kNoNode at the root
  Bucket* bucket = nullptr;             // not owned
  uint32_t shard_cnt = 0;               // the PG's shards at or below the node
  uint64_t weight = 0;                  // the bucket's weight, taken when built or raised
};

class DistTree {
 public:
  static constexpr uint32_t kRoot = 0;

  // A tree over `view` (which outlives it) holding its root alone, with every
  // count and weight 0.
  explicit DistTree(const RootView& view);
  DistTree(const DistTree&) = delete;
  DistTree& operator=(const DistTree&) = delete;

  const RootView& view() const { return *view_; }
  DistTreeNode& node(uint32_t index) { return nodes_[index]; }
  const DistTreeNode& node(uint32_t index) const { return nodes_[index]; }
  bool retained(uint32_t index) const { return retained_[index] != 0; }
  // Puts the view's node `index` into the tree below its parent.
  void Retain(uint32_t index);

  // fn(child) for every child of `index` in the tree, in child-id order.
  template <class Fn>
  void ForEachChild(uint32_t index, Fn&& fn) const {
    const uint32_t end = view_->first_child(index) + view_->child_count(index);
    for (uint32_t child = view_->first_child(index); child < end; ++child) {
      if (retained_[child] != 0) fn(child);
    }
  }
  // Nodes in the tree, the root included.
  uint32_t CountNodes() const;
  // Parent links from `index` up to the root.
  uint32_t Depth(uint32_t index) const;

 private:
  const RootView* view_;
  std::vector<DistTreeNode> nodes_;
  std::vector<uint8_t> retained_;
};

// The node of `bucket` in `tree` (the first breadth first), or kNoNode.
uint32_t FindDistTreeNode(const DistTree& tree, const Bucket* bucket);

}  // namespace dovex::orvo::store::qn
