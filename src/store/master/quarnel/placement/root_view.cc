/*
 * Flattens a bucket subtree into one breadth-first array, judges its disks and sums their
 * capacities up to the root, then hashes bucket ids to node numbers for lookup. Build does the
 * whole walk and must come first. Rejudge afterwards refreshes a single disk in place, adjusting
 * its ancestors' sums and the list of disks that fail the weight test, without touching the hash
 * table, since node numbers stay the same.
 */
#include "store/master/quarnel/placement/root_view.h"

#include <algorithm>

#include "orvo_log.h"
#include "store/master/quarnel/placement/disk_eligibility.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

// The multiplier is odd, so ids that differ in their masked low bits get different slots; with
// mask 15, ids 1 and 17 both start at slot 1 and the later one probes onward.
uint32_t SlotOf(uint32_t bucket_id, uint32_t mask) { return (bucket_id * 0x9E3779B1u) & mask; }

}  // namespace

RootView::Node::Node(Bucket* b, uint32_t parent_node)
    : bucket(b),
      parent(parent_node),
      disk_id(b->type == kBucketDisk ? static_cast<const Disk*>(b)->disk_id : 0),
      type(static_cast<int8_t>(b->type)) {}

void RootView::Build(const Topology& topology, Bucket* root, const PlacementOptions& options) {
  options_ = options;
  nodes_.clear();
  not_weighed_.clear();
  nodes_.emplace_back(root, kNoNode);
  // The vector is the walk's queue: node i is expanded when the walk reaches
  // it, so every node's children are appended in one contiguous run.
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    // Copied out because emplace_back below may reallocate nodes_, which would leave a reference
    // into it dangling.
    Bucket* bucket = nodes_[i].bucket;
    const auto first = static_cast<uint32_t>(nodes_.size());
    // Set on childless nodes too: ForEachBelow takes the next level's range from the first and
    // last nodes of a level, so a leaf at either edge must mark where its children would have
    // been.
    nodes_[i].first_child = first;
    if (nodes_[i].type != kBucketDisk) {
      for (uint32_t child_id : bucket->children) {
        Bucket* child = topology.GetBucketByIdNotSafe(bucket->child_type, child_id);
        // A child id without its bucket means the tree is broken.
        QN_ASSERT_MSG(child != nullptr, "child_b != nullptr");
        nodes_.emplace_back(child, i);
      }
    } else {
      const Disk& disk = *static_cast<const Disk*>(bucket);
      Node& node = nodes_[i];
      const DiskJudgement judgement = JudgeDisk(disk, *topology.links(), options);
      node.weighable = judgement.weighable;
      node.choosable = judgement.choosable;
      node.recorded = judgement.recorded;
      node.usable = judgement.usable;
      if (node.weighable) {
        node.weighable_capacity = static_cast<uint64_t>(disk.statistic.capacity);
      } else {
        not_weighed_.push_back(i);
        LogNotWeighed(disk);
      }
    }
    nodes_[i].child_count = static_cast<uint32_t>(nodes_.size()) - first;
  }
  // Children come after their parents: one backward pass sums the subtrees.
  for (uint32_t i = size(); i-- > 1;) {
    nodes_[nodes_[i].parent].weighable_capacity += nodes_[i].weighable_capacity;
  }
  IndexNodes();
}

// `node` must be a Disk node, as the cast is unchecked. The options are those saved by Build, so
// both judge by the same settings.
void RootView::Rejudge(const Topology& topology, uint32_t node) {
  Node& n = nodes_[node];
  const Disk& disk = *static_cast<const Disk*>(n.bucket);
  const DiskJudgement judgement = JudgeDisk(disk, *topology.links(), options_);
  const bool was_weighable = n.weighable;
  n.weighable = judgement.weighable;
  n.choosable = judgement.choosable;
  n.recorded = judgement.recorded;
  n.usable = judgement.usable;
  const uint64_t capacity =
      judgement.weighable ? static_cast<uint64_t>(disk.statistic.capacity) : 0;
  // Sums wrap round alike both ways: the difference can be added as it is.
  const uint64_t difference = capacity - n.weighable_capacity;
  // For a disk going from 100 to 0 the difference is 2^64 - 100, and adding it to an ancestor's
  // 300 wraps to 200.
  for (uint32_t up = node; up != kNoNode; up = nodes_[up].parent) {
    nodes_[up].weighable_capacity += difference;
  }
  if (was_weighable != judgement.weighable) {
    // Kept in walk order, which is node order.
    const auto at = std::lower_bound(not_weighed_.begin(), not_weighed_.end(), node);
    if (judgement.weighable) {
      // not_weighed_ holds exactly the disk nodes whose weighable is false, so `at` points at this
      // node itself.
      not_weighed_.erase(at);
    } else {
      not_weighed_.insert(at, node);
    }
  }
}

void RootView::LogNotWeighed(const Disk& disk) {
  QN_LOG(info) << "DiskState:" << disk.status << ", available capaicty: "
               << disk.statistic.available;
}

void RootView::LogDisksNotWeighed() const {
  for (uint32_t node : not_weighed_) LogNotWeighed(*static_cast<const Disk*>(nodes_[node].bucket));
}

// The slot table keeps its old entries; lookups return early while nodes_ is empty, and IndexNodes
// refills the table on the next Build.
void RootView::Clear() {
  nodes_.clear();
  not_weighed_.clear();
  repeated_bucket_ = false;
}

void RootView::IndexNodes() {
  uint32_t slot_count = 16;
  while (slot_count < 2 * nodes_.size()) slot_count *= 2;
  // A power-of-two size lets the mask wrap a probe, and at most half the slots fill, so every
  // probe meets a free one: 10 nodes get 32 slots.
  slot_mask_ = slot_count - 1;
  slots_.assign(slot_count, {0, kNoNode});
  repeated_bucket_ = false;
  for (uint32_t node = 0; node < size(); ++node) {
    const Bucket* bucket = nodes_[node].bucket;
    uint32_t slot = SlotOf(bucket->id, slot_mask_);
    while (slots_[slot].second != kNoNode) {
      // A bucket listed twice keeps its first node, as a breadth-first search would find.
      if (nodes_[slots_[slot].second].bucket == bucket) {
        repeated_bucket_ = true;
        break;
      }
      slot = (slot + 1) & slot_mask_;
    }
    if (slots_[slot].second == kNoNode) slots_[slot] = {bucket->id, node};
  }
}

uint32_t RootView::Find(const Bucket* bucket) const {
  if (bucket == nullptr || nodes_.empty()) return kNoNode;
  for (uint32_t slot = SlotOf(bucket->id, slot_mask_);; slot = (slot + 1) & slot_mask_) {
    const auto& [id, node] = slots_[slot];
    if (node == kNoNode) return kNoNode;
    if (id == bucket->id && nodes_[node].bucket == bucket) return node;
  }
}

uint32_t RootView::FindDisk(uint32_t bucket_id) const {
  if (nodes_.empty()) return kNoNode;
  for (uint32_t slot = SlotOf(bucket_id, slot_mask_);; slot = (slot + 1) & slot_mask_) {
    const auto& [id, node] = slots_[slot];
    if (node == kNoNode) return kNoNode;
    // A non-disk bucket with the same id is passed over and probing goes on.
    if (id == bucket_id && nodes_[node].type == kBucketDisk) return node;
  }
}

}  // namespace dovex::orvo::store::qn
