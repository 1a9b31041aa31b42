// The placement policy: fault-domain lists and the distribution tree.
#include <algorithm>
#include <array>

#include "orvo_log.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

// Appends to `out` and keeps what was there. The result tells whether this call added a bucket,
// not whether the list has entries.
bool PGDistPolicy::GetFaultDomainBucketsNotSafe(Bucket* bucket, std::vector<Bucket*>* out,
                                                BucketType level) {
  Bucket* b = bucket;
  ORVO_ASSERT(nullptr != b);
  const size_t before = out->size();
  topology().TopoTraversalNotSafe(b->id, b->type, [out, level](Bucket* visited) {
    if (visited->type == level) out->push_back(visited);
  });
  return out->size() > before;
}

// Fills the tree in one pass over the view's nodes, keeping a node only if its parent was kept and
// the fault-domain lists admit it. Weights come from NodeWeight, which reads the policy's own
// view_, so the tree's node numbers must be those of that view.
void PGDistPolicy::BuildDistTreeNotSafe(DistTree* tree, const std::vector<Bucket*>& fault_domains) {
  const RootView& view = tree->view();
  if (view.empty()) return;
  // One flag per node spares a search of the list for each node in the loop. Listed buckets
  // outside the view are dropped.
  std::vector<uint8_t> listed(view.size(), 0);
  for (const Bucket* bucket : fault_domains) {
    const uint32_t node = view.Find(bucket);
    if (node != RootView::kNoNode) listed[node] = 1;
  }
  // Below a bucket whose children are some level's fault domains, only the
  // listed ones (and what lies below them) enter the tree.
  std::array<bool, kBucketDisk + 1> fault_domain_level{};
  // The range test keeps an unexpected level value from indexing past the array.
  for (const auto& [level, info] : policy_info_) {
    if (info.fault_domain >= kBucketRoot && info.fault_domain <= kBucketDisk) {
      fault_domain_level[info.fault_domain] = true;
    }
  }
  const auto log_node = [tree](uint32_t node) {
    QN_LOG(debug) << "Gen tree lvl: " << tree->Depth(node)
                  << ", bucket id: " << tree->node(node).bucket->id
                  << ", type: " << tree->node(node).bucket->type;
  };
  // The root has no parent to be tested, so it is handled before the loop, which starts at node 1.
  tree->node(DistTree::kRoot).weight = NodeWeight(DistTree::kRoot);
  log_node(DistTree::kRoot);
  // Breadth-first order: a parent is decided before its children.
  for (uint32_t node = 1; node < view.size(); ++node) {
    const uint32_t parent = view.parent(node);
    if (!tree->retained(parent)) continue;
    const BucketType level = view.bucket(parent)->child_type;
    const bool at_fault_domain_level =
        level >= kBucketRoot && level <= kBucketDisk && fault_domain_level[level];
    // If racks are fault domains and only A and C of A, B and C are listed, B is dropped here, and
    // its hosts and disks then fail the parent test above.
    if (at_fault_domain_level && listed[node] == 0) continue;
    tree->Retain(node);
    tree->node(node).weight = NodeWeight(node);
    log_node(node);
  }
}

// Adds one to the shard count of each disk's node and of all nodes above it: two disks in one rack
// give that rack and the root 2 each. Counts are added to what the tree already holds.
void PGDistPolicy::BuildExistDomainNotSafe(DistTree& tree, const std::vector<uint32_t>& cur) {
  for (uint32_t disk_id : cur) {
    if (disk_id == 0) continue;
    Disk* disk = topology().GetBucketByDiskIdNotSafe(disk_id);
    if (disk == nullptr) continue;
    const uint32_t found = FindDistTreeNode(tree, disk);
    // A disk whose node is missing adds nothing, not even to ancestors that are in the tree.
    if (found == RootView::kNoNode) {
      QN_LOG(info) << "disk_id(" << disk_id << "), bucket id(" << disk->id
                   << "), don't have dist_tree_node.";
      continue;
    }
    for (uint32_t node = found; node != RootView::kNoNode; node = tree.node(node).parent) {
      ++tree.node(node).shard_cnt;
    }
  }
}

// Resets shard counts only; the weights set by BuildDistTreeNotSafe stay.
void PGDistPolicy::ClearDistTreeShardCnt(DistTree* tree, uint32_t node) {
  tree->view().ForEachBelow(node, [tree](uint32_t below) { tree->node(below).shard_cnt = 0; });
}

// Narrows the buckets to those of the highest weight, then draws one at random with the shard
// counts around them as odds. Null means that no choice could be made.
Bucket* PGDistPolicy::GetOneFaultDomainBucketNotSafe(std::vector<Bucket*>* buckets, DistTree& tree) {
  ORVO_ASSERT(buckets != nullptr);
  uint32_t heaviest_weight = 0;
  std::vector<uint32_t> weights;
  weights.reserve(buckets->size());
  for (Bucket* bucket : *buckets) {
    weights.push_back(GetBucketWeightNotSafe(bucket));
    heaviest_weight = std::max(heaviest_weight, weights.back());
  }
  // A bucket's domain node is its own node, or for a host the first node
  // above it that is no host; the draw weighs the domain's siblings.
  std::vector<std::pair<Bucket*, uint32_t>> heaviest;  // bucket, parent of its domain node
  for (size_t i = 0; i < buckets->size(); ++i) {
    // Ties stay in: weights 5, 9, 9 keep the last two. If all weights are 0, all buckets go on.
    if (weights[i] != heaviest_weight) continue;
    uint32_t domain = FindDistTreeNode(tree, (*buckets)[i]);
    // One heaviest bucket without a node ends the whole choice, even if others have one.
    if (domain == RootView::kNoNode) {
      QN_LOG(info) << "fault domain bucket id: " << (*buckets)[i]->id << " not in dist tree.";
      return nullptr;
    }
    while (tree.node(domain).bucket->type == kBucketHost &&
           tree.node(domain).parent != RootView::kNoNode) {
      domain = tree.node(domain).parent;
    }
    // A domain node without a parent has no siblings to compare, so there is nothing to draw from.
    if (tree.node(domain).parent == RootView::kNoNode) {
      QN_LOG(info) << "tmp_tree->parent, fault domain bucket id: " << (*buckets)[i]->id << ".";
      return nullptr;
    }
    heaviest.emplace_back((*buckets)[i], tree.node(domain).parent);
  }
  uint32_t least = UINT32_MAX;
  for (const auto& [bucket, parent] : heaviest) {
    tree.ForEachChild(parent, [&](uint32_t child) { least = std::min(least, tree.node(child).shard_cnt); });
  }
  std::vector<Bucket*> draw;
  // A bucket enters the draw once for each child of its domain's parent that has the least count.
  // If A's parent has children with 0, 0 and 1 shards and B's has 1 and 1, the least is 0, so A
  // enters twice and B not at all.
  for (const auto& [bucket, parent] : heaviest) {
    tree.ForEachChild(parent, [&, b = bucket](uint32_t child) {
      if (tree.node(child).shard_cnt == least) draw.push_back(b);
    });
  }
  // Happens for an empty bucket list, and keeps the modulo below from dividing by zero.
  if (draw.empty()) return nullptr;
  Bucket* chosen = draw[random().Draw() % draw.size()];
  QN_LOG(debug) << "Get fault domain in random, bucket id:" << chosen->id;
  return chosen;
}

// Orders heavier nodes first and, at equal weight, those with fewer shards: weight 9 with 1 shard
// precedes weight 9 with 2, which precedes weight 5 with 0. Nodes equal in both compare false
// either way, as a strict ordering requires.
bool WeightCompare(const DistTreeNode* p, const DistTreeNode* n) {
  QN_ASSERT_MSG((p != nullptr) && (n != nullptr), "((p != nullptr) && (n != nullptr))");
  return p->weight > n->weight || (p->weight == n->weight && p->shard_cnt < n->shard_cnt);
}

// Orders by shard count alone, fewest first; the weight plays no part.
bool ShardCntCompare(const DistTreeNode* p, const DistTreeNode* n) {
  QN_ASSERT_MSG((p != nullptr) && (n != nullptr), "((p != nullptr) && (n != nullptr))");
  return p->shard_cnt < n->shard_cnt;
}

}  // namespace dovex::orvo::store::qn
