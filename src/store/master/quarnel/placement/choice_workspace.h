// The working state of a policy's disk choices on one root, kept from one
// choice to the next while nothing it was built from changes: the root's
// view (its shape, each disk's eligibility, the capacity that counts), the
// PG count tree of one pool with the weight of every node, the fault domains
// of the policy's last strategy level and the distribution tree they give.
// Building it reads every disk of the root in the topology, the disk manager
// and the PG index; a choice on a built workspace only walks the branches it
// tries.
//
// A choice counts the PG's own shards in the distribution tree (and may
// leave a folded-away fault domain out of it); EndChoice puts the tree back
// as built. The pool's counts stay raised by every disk the choices took, as
// the PG core records the new shards in the PG index.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "store/master/quarnel/placement/pg_cnt_tree.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/placement/root_view.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

class PoolPgIndex;
class Topology;

class ChoiceWorkspace {
 public:
  // What shapes the distribution tree of a policy: the type of its fault
  // domains (the last level's) and the levels that are any strategy level's
  // fault-domain type, below which only those fault domains stay.
  struct TreeLevels {
    BucketType fault_domain = kBucketHost;
    std::array<bool, kBucketDisk + 1> fault_domain_level{};
    // One number for both: equal levels, equal signatures.
    uint32_t Signature() const {
      uint32_t signature = static_cast<uint32_t>(fault_domain) & 0xff;
      for (size_t level = 0; level < fault_domain_level.size(); ++level) {
        if (fault_domain_level[level]) signature |= 1u << (8 + level);
      }
      return signature;
    }
  };

  ChoiceWorkspace() = default;
  ChoiceWorkspace(const ChoiceWorkspace&) = delete;
  ChoiceWorkspace& operator=(const ChoiceWorkspace&) = delete;

  // Builds the view of `root` (the caller holds the topology's lock; the
  // view's info lines are written here), the fault domains and the
  // distribution tree, noting the topology's and the disk manager's change
  // counts. The pool is counted by CountPool.
  void Build(const Topology& topology, Bucket* root, const PlacementOptions& options,
             const TreeLevels& levels);
  // Counts pool `pool_id` (1 to 255, else a failed check once a disk is met)
  // from `index` (null: nothing) and weighs every node, noting how far the
  // index's changes went.
  void CountPool(int32_t pool_id, const PoolPgIndex* index);
  // Brings the pool's counts to the index as it is now by the index's
  // changes since they were counted (or last brought up to date), reweighing
  // the branches they touch. False, with nothing changed, when those changes
  // are no longer kept or a disk id may not lead to its node: then count
  // afresh.
  bool CatchUpWithIndex(const Topology& topology, const PoolPgIndex* index);
  // Forgets everything, keeping the storage.
  void Clear();

  // Built for this root of the topology at this version, with these options.
  bool BuiltFor(const Bucket* root, uint64_t topology_version, const PlacementOptions& options) const;
  // Brings the view's judgement of the disks up to date: those whose status,
  // capacity or utilisation the topology lists as changed since Build (or
  // the last catch-up) are judged again, and the weights above them follow.
  // False, with nothing changed, when the disk manager's states changed or
  // the topology no longer lists every change: then build afresh.
  bool CatchUpWithDisks(const Topology& topology);
  // Counted for this pool from this index.
  bool CountedFor(int32_t pool_id, const PoolPgIndex* index) const {
    return counted_ && pool_id_ == pool_id && index_ == index;
  }
  void set_topology_version(uint64_t version) { topology_version_ = version; }

  const RootView& view() const { return view_; }

  // ---- the pool's shards ----
  uint32_t pg_cnt(uint32_t node) const { return counts_.pg_cnt(node); }
  // The bucket's weight: capacity of its weighable disks per PG of the pool.
  uint32_t weight(uint32_t node) const { return weights_[node]; }
  // One more shard of the pool on `node` and every ancestor, which weigh less.
  void AddPoolShard(uint32_t node);
  // One shard fewer, taking back an AddPoolShard of the same node.
  void RemovePoolShard(uint32_t node);
  // True when the topology's disk of every disk id in the view is the
  // view's own disk bucket, so that a disk chosen in the view needs no
  // look-up by its id. Checked once per Build (a look-up per disk).
  bool DiskIdsLeadToTheirNodes(const Topology& topology);

  // ---- fault domains ----
  // The nodes of the fault-domain type, in walk order.
  const std::vector<uint32_t>& fault_domains() const { return fault_domains_; }
  // Those with a usable disk (IN and up) at or below them; counted at the
  // first call after Build.
  uint32_t usable_fault_domain_cnt();

  // ---- the distribution tree of the choice in progress ----
  bool retained(uint32_t node) const { return retained_[node] != 0; }
  uint32_t retained_cnt() const { return retained_cnt_; }
  // Takes `node` and everything below it out of the tree until EndChoice.
  void LeaveOut(uint32_t node);
  // The PG's shards at or below `node`.
  uint32_t shard_cnt(uint32_t node) const { return shard_cnt_[node]; }
  // The order in which siblings are tried: a node with a greater rank goes
  // first. It weighs more, or as much with fewer of the PG's shards.
  const uint64_t* ranks() const { return ranks_.data(); }
  // One more of the PG's shards on `node` and every ancestor.
  void AddChoiceShard(uint32_t node);
  // A disk node the choice in progress must not take, until EndChoice.
  void Exclude(uint32_t node);
  bool excluded(uint32_t node) const { return excluded_[node] != 0; }
  // Back to the tree as built: no shard of the PG, every fault domain in,
  // no disk excluded.
  void EndChoice();

  // Reusable lists for a choice's walks: one per depth of the tree (each
  // stays in place while deeper ones are added), and one for the fault
  // domains and one for the candidates of a draw.
  std::vector<uint32_t>& list_at_depth(uint32_t depth);
  std::vector<uint32_t>& domain_list() { return domain_list_; }
  std::vector<uint32_t>& candidates() { return candidates_; }

 private:
  RootView view_;
  const Bucket* root_ = nullptr;
  uint64_t topology_version_ = 0;
  uint64_t disk_changes_ = 0;        // the topology's at Build or the last catch-up
  uint64_t disk_state_changes_ = 0;  // the disk manager's at Build
  bool counted_ = false;
  uint64_t index_change_ = 0;  // the number of the index's next change when counted
  int32_t pool_id_ = 0;
  const PoolPgIndex* index_ = nullptr;  // counted from
  enum class DiskIdCheck { kNotDone, kLead, kDoNotLead } disk_id_check_ = DiskIdCheck::kNotDone;
  PGCntTree counts_;
  std::vector<uint32_t> weights_;
  std::vector<uint32_t> fault_domains_;
  int64_t usable_fault_domain_cnt_ = -1;  // -1: not counted yet
  std::vector<uint8_t> retained_;  // the tree as built, less what LeaveOut took
  uint32_t retained_cnt_ = 0;
  std::vector<uint32_t> left_out_;  // to put back at EndChoice
  std::vector<uint32_t> shard_cnt_;
  std::vector<uint64_t> ranks_;  // weight in the high half, UINT32_MAX - shard count low
  std::vector<uint32_t> counted_nodes_;  // those with a shard count, to reset
  std::vector<uint8_t> excluded_;
  std::vector<uint32_t> excluded_nodes_;
  std::deque<std::vector<uint32_t>> lists_;
  // The weights and ranks of `node` and every ancestor, after its count changed.
  void Reweigh(uint32_t node);
  void Rank(uint32_t node) {
    ranks_[node] = uint64_t{weights_[node]} << 32 | (UINT32_MAX - shard_cnt_[node]);
  }

  std::vector<uint32_t> domain_list_;
  std::vector<uint32_t> candidates_;
};

}  // namespace dovex::orvo::store::qn
