/*
 * Holds the working state for placing one pool's shards below one root: a flattened view of the
 * tree, the pool's PG counts, and the weights and ranks derived from them. Build sets up the tree
 * and must come first, then CountPool fills in the counts and weights. After that the two CatchUp
 * methods replay logged changes instead of rebuilding, and return false when that is impossible.
 * Marks made during a choice (left-out nodes, exclusions, chosen shards) lie on top of this state,
 * and EndChoice takes them back.
 */
#include "store/master/quarnel/placement/choice_workspace.h"

#include <utility>

#include "store/master/quarnel/placement/pool_pg_index.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {

void ChoiceWorkspace::Build(const Topology& topology, Bucket* root, const PlacementOptions& options,
                            const TreeLevels& levels) {
  view_.Build(topology, root, options);
  root_ = root;
  // These positions tell CatchUpWithDisks where to start replaying. The counts and the disk id
  // check belong to the previous tree, so both are invalidated here.
  disk_changes_ = topology.disk_changes();
  disk_state_changes_ = topology.links()->DiskStateChanges();
  counted_ = false;
  disk_id_check_ = DiskIdCheck::kNotDone;
  const uint32_t size = view_.size();

  fault_domains_.clear();
  usable_fault_domain_cnt_ = -1;
  for (uint32_t node = 0; node < size; ++node) {
    if (view_.type(node) == levels.fault_domain) fault_domains_.push_back(node);
  }

  // Below a bucket whose children are some level's fault domains, only the
  // fault domains of the last level (and what lies below them) are in the
  // tree. Breadth-first order decides a parent before its children.
  retained_.assign(size, 0);
  retained_[0] = 1;
  retained_cnt_ = 1;
  for (uint32_t node = 1; node < size; ++node) {
    const uint32_t parent = view_.parent(node);
    // A node under a dropped parent is dropped too, so one pass discards whole subtrees.
    if (retained_[parent] == 0) continue;
    const BucketType level = view_.bucket(parent)->child_type;
    // The range test comes first because the child type is used as an array index.
    const bool at_fault_domain_level =
        level >= kBucketRoot && level <= kBucketDisk && levels.fault_domain_level[level];
    if (at_fault_domain_level && view_.type(node) != levels.fault_domain) continue;
    retained_[node] = 1;
    ++retained_cnt_;
  }
  left_out_.clear();
  shard_cnt_.assign(size, 0);
  counted_nodes_.clear();
  excluded_.assign(size, 0);
  excluded_nodes_.clear();
}

void ChoiceWorkspace::CountPool(int32_t pool_id, const PoolPgIndex* index) {
  // The count tree takes its shape from the view before the index is counted into it, and the
  // weights need the finished counts.
  BuildPGCntTreeRecurse(&counts_, view_);
  counts_.CountPool(pool_id, index);
  weights_.resize(view_.size());
  ranks_.resize(view_.size());
  for (uint32_t node = 0; node < view_.size(); ++node) {
    weights_[node] = BucketWeight(view_.weighable_capacity(node), counts_.pg_cnt(node));
    Rank(node);
  }
  counted_ = true;
  pool_id_ = pool_id;
  index_ = index;
  // Remembers the log position these counts correspond to, from which CatchUpWithIndex continues.
  index_change_ = index == nullptr ? 0 : index->changes().next();
}

bool ChoiceWorkspace::CatchUpWithIndex(const Topology& topology, const PoolPgIndex* index) {
  if (index == nullptr) return true;
  const ShardChangeLog& changes = index->changes();
  if (changes.next() == index_change_) return true;
  // Logged changes name vdisks, so they can be applied only if disk ids resolve to the buckets in
  // this view. Otherwise a shard could be counted on the wrong node.
  if (!DiskIdsLeadToTheirNodes(topology)) return false;
  // Read first, applied after: nothing changes when the changes are gone.
  std::vector<std::pair<uint32_t, int32_t>> moves;
  const bool kept = changes.ForEachSince(index_change_, [&](const ShardChange& change) {
    // The top byte of a PG id is its pool: 0x03000005 belongs to pool 3. Changes of other pools do
    // not affect these counts.
    if (static_cast<int32_t>(change.pg_id >> 24) != pool_id_) return;
    const uint32_t node = view_.FindDisk(topology.GetBucketIdByDiskId(change.vdisk_id));
    if (node != RootView::kNoNode) moves.emplace_back(node, change.delta);
  });
  if (!kept) return false;
  for (const auto& [node, delta] : moves) {
    if (delta > 0) {
      AddPoolShard(node);
    } else {
      RemovePoolShard(node);
    }
  }
  index_change_ = changes.next();
  return true;
}

void ChoiceWorkspace::Clear() {
  view_.Clear();
  root_ = nullptr;
  counted_ = false;
}

bool ChoiceWorkspace::BuiltFor(const Bucket* root, uint64_t topology_version,
                               const PlacementOptions& options) const {
  return !view_.empty() && root_ == root && topology_version_ == topology_version &&
         view_.options().choice_disk_debug == options.choice_disk_debug &&
         view_.options().full_pct == options.full_pct;
}

bool ChoiceWorkspace::CatchUpWithDisks(const Topology& topology) {
  // A difference in this counter cannot be replayed from the disk change log, so the caller gets
  // false.
  if (disk_state_changes_ != topology.links()->DiskStateChanges()) return false;
  if (disk_changes_ == topology.disk_changes()) return true;
  // Read first, applied after: nothing changes when the changes are gone.
  std::vector<uint32_t> changed;
  const bool kept = topology.disk_change_log().ForEachSince(disk_changes_, [&](uint32_t disk_id) {
    const uint32_t node = view_.FindDisk(topology.GetBucketIdByDiskId(disk_id));
    if (node != RootView::kNoNode) changed.push_back(node);
  });
  if (!kept) return false;
  for (uint32_t node : changed) {
    // The view is updated first because Reweigh reads the node's capacity from it. Before
    // CountPool there are no weights to refresh, and CountPool computes them all anyway.
    view_.Rejudge(topology, node);
    if (counted_) Reweigh(node);
  }
  // Usability may have changed with the disks, so the cached number is marked unknown and
  // recounted on the next request.
  if (!changed.empty()) usable_fault_domain_cnt_ = -1;
  disk_changes_ = topology.disk_changes();
  return true;
}

// Counts on first use and caches the result, with -1 meaning not counted. A domain counts once
// however many usable nodes it has: domains with 3, 0 and 1 usable nodes give 2.
uint32_t ChoiceWorkspace::usable_fault_domain_cnt() {
  if (usable_fault_domain_cnt_ < 0) {
    usable_fault_domain_cnt_ = 0;
    for (uint32_t domain : fault_domains_) {
      bool usable = false;
      view_.ForEachBelow(domain, [&](uint32_t below) { usable = usable || view_.usable(below); });
      if (usable) ++usable_fault_domain_cnt_;
    }
  }
  return static_cast<uint32_t>(usable_fault_domain_cnt_);
}

void ChoiceWorkspace::AddPoolShard(uint32_t node) {
  counts_.IncPGCntOfNode(node);
  Reweigh(node);
}

void ChoiceWorkspace::RemovePoolShard(uint32_t node) {
  counts_.DecPGCntOfNode(node);
  Reweigh(node);
}

// Recomputes the weight and rank of the node and its ancestors up to the root, which costs the
// depth of the tree rather than its size.
void ChoiceWorkspace::Reweigh(uint32_t node) {
  for (; node != RootView::kNoNode; node = view_.parent(node)) {
    weights_[node] = BucketWeight(view_.weighable_capacity(node), counts_.pg_cnt(node));
    Rank(node);
  }
}

// Compares each disk's id lookup with its bucket in the view, stopping at the first mismatch. The
// answer is kept until the next Build.
bool ChoiceWorkspace::DiskIdsLeadToTheirNodes(const Topology& topology) {
  if (disk_id_check_ == DiskIdCheck::kNotDone) {
    bool lead = true;
    for (uint32_t node = 0; node < view_.size() && lead; ++node) {
      if (view_.is_disk(node)) {
        lead = topology.GetBucketIdByDiskId(view_.disk_id(node)) == view_.bucket(node)->id;
      }
    }
    disk_id_check_ = lead ? DiskIdCheck::kLead : DiskIdCheck::kDoNotLead;
  }
  return disk_id_check_ == DiskIdCheck::kLead;
}

void ChoiceWorkspace::LeaveOut(uint32_t node) {
  view_.ForEachBelow(node, [this](uint32_t below) {
    // Skipping nodes already out keeps retained_cnt_ exact and lists a node once. Nodes dropped by
    // Build never enter left_out_, so EndChoice does not bring them back.
    if (retained_[below] == 0) return;
    retained_[below] = 0;
    --retained_cnt_;
    left_out_.push_back(below);
  });
}

void ChoiceWorkspace::AddChoiceShard(uint32_t node) {
  for (; node != RootView::kNoNode; node = view_.parent(node)) {
    // A node is listed when its count leaves 0. Two shards on different disks of one parent give
    // the parent a count of 2 but a single entry.
    if (shard_cnt_[node]++ == 0) counted_nodes_.push_back(node);
    Rank(node);
  }
}

void ChoiceWorkspace::Exclude(uint32_t node) {
  if (excluded_[node] == 0) excluded_nodes_.push_back(node);
  excluded_[node] = 1;
}

// Undoes the marks through the lists of touched nodes instead of clearing whole arrays. Ranks are
// recomputed after the shard count is zeroed. With 40 nodes retained and 3 left out, the count
// returns from 37 to 40.
void ChoiceWorkspace::EndChoice() {
  for (uint32_t node : excluded_nodes_) excluded_[node] = 0;
  excluded_nodes_.clear();
  for (uint32_t node : counted_nodes_) {
    shard_cnt_[node] = 0;
    Rank(node);
  }
  counted_nodes_.clear();
  for (uint32_t node : left_out_) retained_[node] = 1;
  retained_cnt_ += static_cast<uint32_t>(left_out_.size());
  left_out_.clear();
}

// Grows on demand and returns the list as it was last left, so a caller that needs it empty must
// clear it.
std::vector<uint32_t>& ChoiceWorkspace::list_at_depth(uint32_t depth) {
  if (lists_.size() <= depth) lists_.resize(depth + 1);
  return lists_[depth];
}

}  // namespace dovex::orvo::store::qn
