// One root's subtree as a disk choice sees it: every bucket reachable from the
// root through child ids, breadth first with each bucket's children in the
// order of its child ids (the order of Topology::TopoTraversalNotSafe), in
// flat arrays, with the two tests of every disk and the capacity that counts
// in the weights. A choice builds it once, in one walk under the topology's
// lock, and the PG count tree, the distribution tree and the weights read it,
// so that nothing walks the topology again per node or per shard.
//
// Breadth-first order keeps the children of a node, and more generally the
// descendants of a node at each depth, in contiguous index ranges; node 0 is
// the root.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

struct Bucket;
struct Disk;
class Topology;

class RootView {
 public:
  static constexpr uint32_t kNoNode = UINT32_MAX;

  // Walks the subtree of `root` (non-null). The caller holds the topology's
  // lock until it is done with the view, which points into the tree. Disks
  // failing the weight test log their info line here, once each. A child id
  // without its bucket is a failed check.
  void Build(const Topology& topology, Bucket* root, const PlacementOptions& options);
  // Judges the disk of Disk node `node` again as Build would now (the tree's
  // shape unchanged since Build): its tests, and the capacity it adds to
  // every ancestor. Writes no line; LogDisksNotWeighed names it when it
  // fails the weight test.
  void Rejudge(const Topology& topology, uint32_t node);
  // Forgets the subtree, keeping the storage for the next Build.
  void Clear();
  // The info lines Build wrote for the disks failing the weight test, again,
  // in the same order, with their status and available capacity as they are
  // now: a choice on a kept view logs what a choice on a new one would.
  void LogDisksNotWeighed() const;

  bool empty() const { return nodes_.empty(); }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }
  const PlacementOptions& options() const { return options_; }

  Bucket* bucket(uint32_t node) const { return nodes_[node].bucket; }
  // The bucket's type, and a Disk's disk id (0 for other buckets), without
  // reading the bucket.
  BucketType type(uint32_t node) const { return static_cast<BucketType>(nodes_[node].type); }
  bool is_disk(uint32_t node) const { return nodes_[node].type == kBucketDisk; }
  uint32_t disk_id(uint32_t node) const { return nodes_[node].disk_id; }
  uint32_t parent(uint32_t node) const { return nodes_[node].parent; }  // kNoNode at the root
  // The children of `node` are the nodes [first_child, first_child + child_count).
  uint32_t first_child(uint32_t node) const { return nodes_[node].first_child; }
  uint32_t child_count(uint32_t node) const { return nodes_[node].child_count; }
  // The node of `bucket` (the first in walk order), or kNoNode when the bucket
  // is not below the root.
  uint32_t Find(const Bucket* bucket) const;
  // The node of the Disk bucket with this bucket id, or kNoNode.
  uint32_t FindDisk(uint32_t bucket_id) const;

  // A Disk node that passes the weight test, or the choice test.
  bool weighable(uint32_t node) const { return nodes_[node].weighable; }
  bool choosable(uint32_t node) const { return nodes_[node].choosable; }
  // A Disk node that the disk manager holds, or that is IN and up there
  // (whatever the options).
  bool recorded(uint32_t node) const { return nodes_[node].recorded; }
  bool usable(uint32_t node) const { return nodes_[node].usable; }
  // Some bucket is reached twice (listed twice as a child, or below two
  // parents); Find gives its first node.
  bool repeated_bucket() const { return repeated_bucket_; }
  // Total capacity (MiB) of the disks at or below `node` that pass the weight test.
  uint64_t weighable_capacity(uint32_t node) const { return nodes_[node].weighable_capacity; }

  // fn(n) for `node` and every node below it, breadth first.
  template <class Fn>
  void ForEachBelow(uint32_t node, Fn&& fn) const {
    uint32_t begin = node;
    uint32_t end = node + 1;
    while (begin < end) {
      for (uint32_t n = begin; n < end; ++n) fn(n);
      const uint32_t last = end - 1;
      begin = nodes_[begin].first_child;
      end = nodes_[last].first_child + nodes_[last].child_count;
    }
  }

 private:
  struct Node {
    explicit Node(Bucket* b, uint32_t parent_node);

    Bucket* bucket;
    uint32_t parent;
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    uint32_t disk_id = 0;
    uint64_t weighable_capacity = 0;
    int8_t type;
    bool weighable = false;
    bool choosable = false;
    bool recorded = false;
    bool usable = false;
  };

  void IndexNodes();
  static void LogNotWeighed(const Disk& disk);

  std::vector<Node> nodes_;
  std::vector<uint32_t> not_weighed_;  // disk nodes failing the weight test, in walk order
  // Open addressing from bucket id to node; kNoNode marks a free slot.
  std::vector<std::pair<uint32_t, uint32_t>> slots_;
  uint32_t slot_mask_ = 0;
  bool repeated_bucket_ = false;
  PlacementOptions options_;
};

}  // namespace dovex::orvo::store::qn
