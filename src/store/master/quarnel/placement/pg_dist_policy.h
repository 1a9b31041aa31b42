// The placement policies: how the disks of a PG's shards are chosen down the
// failure-domain tree of one topology root. PGDistPolicy chooses at random
// among the heaviest branches (the most capacity per PG of the pool) with the
// fewest of the PG's shards, one shard per fault domain of the strategy's last
// level, or up to the parity count per fault domain when the strategy folds.
// PGDistCopytSet records a scatter width and otherwise chooses alike.
//
// A policy keeps the working state of the choice in progress in its members,
// so one policy serves one call at a time; all of it runs on the update
// thread. Operations named NotSafe expect the caller to hold the topology's
// lock in shared mode and, inside a choice, the choice's trees in place.
//
// A choice runs on a ChoiceWorkspace, kept from one choice to the next (and,
// through the env's ChoiceWorkspaceCache, from one engine to the next) while
// nothing it read changed, and brought up to date from the PG index's
// changes; a batch of calls (BeginBatch) reads it once for all its choices. The tree operations below (the PG count
// tree, BuildDistTreeNotSafe, GenOneVdiskIDNotSafe and the others) make the
// same choice step by step, rebuilding their trees per call:
// GetExcludePGDiskSetByTrees runs it that way, draw for draw alike.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/master/quarnel/placement/choice_workspace.h"
#include "store/master/quarnel/placement/choice_workspace_cache.h"
#include "store/master/quarnel/placement/crowded_fault_domain.h"
#include "store/master/quarnel/placement/disk_eligibility.h"
#include "store/master/quarnel/placement/dist_tree.h"
#include "store/master/quarnel/placement/pg_cnt_tree.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/placement/placement_random.h"
#include "store/master/quarnel/placement/root_view.h"
#include "store/master/quarnel/topology/strategy_info.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

struct Bucket;
struct Disk;

class PGDistPolicy {
 public:
  // `type` is the engine's policy type (recorded only); `policy_info` the
  // strategy levels, keyed 1 to N; `env.topology` non-null.
  PGDistPolicy(int32_t type, const StrategyLevels& policy_info, const PlacementEnv& env);
  virtual ~PGDistPolicy();
  PGDistPolicy(const PGDistPolicy&) = delete;
  PGDistPolicy& operator=(const PGDistPolicy&) = delete;

  // ---- the choice of a PG's disks ----
  // GetExcludePGDiskSet with no excluded disk.
  virtual uint32_t GetPGDiskSet(uint32_t topo_id, uint32_t pg_id, const std::vector<uint32_t>& cur,
                                uint32_t vdisk_cnt_wanted, std::vector<uint32_t>* out);
  // Chooses up to `vdisk_cnt_wanted` (at most GetShardCnt(), else a failed
  // check) disks below root `topo_id` for PG `pg_id` (its pool: the high 8
  // bits), none of them in `cur` (the PG's disks, whose fault domains count as
  // used) or `excluded`, into *out (emptied first) in the order chosen.
  // Returns their number: 0 for an unknown root, a refused folding or a tree
  // without fault domains, fewer than wanted when fault domains or eligible
  // disks run out (one info line per missing disk). Takes the topology's lock
  // shared; the caller must not hold it exclusively.
  virtual uint32_t GetExcludePGDiskSet(uint32_t topo_id, uint32_t pg_id,
                                       const std::vector<uint32_t>& cur,
                                       const std::vector<uint32_t>& excluded,
                                       uint32_t vdisk_cnt_wanted, std::vector<uint32_t>* out);
  // The same for a caller that already holds the topology's lock shared (a
  // second shared acquisition by one thread is not allowed on the lock).
  uint32_t GetExcludePGDiskSetNotSafe(uint32_t topo_id, uint32_t pg_id,
                                      const std::vector<uint32_t>& cur,
                                      const std::vector<uint32_t>& excluded,
                                      uint32_t vdisk_cnt_wanted, std::vector<uint32_t>* out);
  // The same choice made step by step through the tree operations below,
  // with the trees rebuilt from the topology, the disk manager and the PG
  // index: slow, and the plain statement of what GetExcludePGDiskSet must
  // choose (also the way taken for a root where a bucket is reached twice).
  uint32_t GetExcludePGDiskSetByTrees(uint32_t topo_id, uint32_t pg_id,
                                      const std::vector<uint32_t>& cur,
                                      const std::vector<uint32_t>& excluded,
                                      uint32_t vdisk_cnt_wanted, std::vector<uint32_t>* out);
  virtual void SetScatterWidth(uint32_t width);

  // ---- batches of choices ----
  // Between BeginBatch and EndBatch (nested pairs count as one) the choices
  // keep their workspace from one call to the next: the view of the root,
  // the disks' eligibility and the pool's shard counts are read once, and
  // every disk chosen counts as one more shard of the PG's pool on it. The
  // choices are then those of separate calls as long as, between calls, the
  // caller records each disk chosen in the PG index (as PG creation does)
  // and changes nothing else the choice reads: the index, the topology, the
  // disks' states. All of that changes only on the update thread, so a
  // batch inside one task of it sees no other change. A structural change
  // of the topology (its version), another root or another pool, and
  // changed options, are noticed and rebuild what they touch.
  void BeginBatch();
  void EndBatch();
  // Right after a choice in a batch that the caller turns down and does not
  // record in the PG index: the disks it took count as before it again, so
  // that the batch goes on choosing as separate calls would. Nothing for a
  // choice outside a batch (it kept no counts).
  void ForgetLastChoice();

  // ---- the placement rules, checked apart from a choice ----
  // Whether the PG may have shards on `destinations` beside its shards on
  // `staying`, as a choice of this policy on root `topo_id` would allow:
  // every destination an attached disk below the root that passes the choice
  // test, none of them in `staying` or named twice, and no fault domain of
  // the last strategy level holding more of the PG's shards (staying ones
  // and destinations) than a choice puts there: one, or the parity count
  // while the strategy folds and the root's usable fault domains are not
  // more than the PG's shards. False with the reason in *why. The caller
  // holds the topology's lock shared.
  bool CheckDestinationsNotSafe(uint32_t topo_id, const std::vector<uint32_t>& staying,
                                const std::vector<uint32_t>& destinations, std::string* why);
  // The fault-domain rule of CheckDestinationsNotSafe alone, whatever the
  // destinations' other merits: the first destination, in order, whose fault
  // domain would hold more of the PG's shards than a choice puts there, and
  // that fault domain. None when every fault domain keeps to the rule, and
  // when root `topo_id` or the last strategy level is missing (no rule to
  // keep). A disk without a fault domain above it counts in none. The
  // caller holds the topology's lock shared.
  std::optional<CrowdedFaultDomain> FindCrowdedFaultDomainNotSafe(
      uint32_t topo_id, const std::vector<uint32_t>& staying,
      const std::vector<uint32_t>& destinations);

  // ---- shard counts: products over the levels, ascending ----
  virtual uint32_t GetShardCnt();      // of data_num + crc_num
  virtual uint32_t GetDataShardCnt();  // of data_num
  virtual uint32_t GetCrcShardCnt();   // of crc_num

  // ---- fault domains and the distribution tree ----
  // Appends every bucket of type `level` at or below `bucket` (non-null),
  // breadth first; true when it appended any.
  virtual bool GetFaultDomainBucketsNotSafe(Bucket* bucket, std::vector<Bucket*>* out,
                                            BucketType level);
  // Retains below `tree`'s root every node of the view, except at a level
  // that is some strategy's fault domain the buckets missing from
  // `fault_domains` (and all below them); sets every retained node's weight.
  virtual void BuildDistTreeNotSafe(DistTree* tree, const std::vector<Bucket*>& fault_domains);
  // Counts each current disk (0, unknown and unretained ones skipped) on its
  // node and every ancestor.
  virtual void BuildExistDomainNotSafe(DistTree& tree, const std::vector<uint32_t>& cur);
  // One disk chosen below `node`, or 0.
  virtual uint32_t GenOneVdiskIDNotSafe(DistTree& tree, uint32_t node);
  // One of the heaviest `candidates`, drawn among those beside the fewest
  // shards; null when none (also when a candidate has no node in the tree or
  // its domain node has no parent).
  virtual Bucket* GetOneFaultDomainBucketNotSafe(std::vector<Bucket*>* candidates, DistTree& tree);
  // Every count at or below `node` back to 0.
  virtual void ClearDistTreeShardCnt(DistTree* tree, uint32_t node);

  // ---- weights and disks ----
  // Capacity (MiB) of the disks at or below `bucket` that pass the weight
  // test, divided by the pool's shards there (the PG count tree) plus 1;
  // the largest 32-bit value when the quotient is larger.
  virtual uint32_t GetBucketWeightNotSafe(Bucket* bucket);
  // A disk at or below `bucket` that passes the choice test and is not
  // excluded, drawn among the heaviest; null when there is none.
  virtual Disk* GetOneDiskNotSafeInRandom(Bucket* bucket);

  // ---- folding ----
  // Decides, before a choice, whether `fault_domains` can take
  // `vdisk_cnt_wanted` shards: one per domain, or with folding (the last
  // level's folding_size 1) up to crc_num per domain after the lightest
  // domain that holds no current disk is removed from the list. Sets
  // auto_folding(); false (with its info line) when the choice must not go on.
  virtual bool CheckFoldingAndDeleteMinFaultDomain(std::vector<Bucket*>& fault_domains,
                                                   const std::vector<uint32_t>& cur,
                                                   const std::vector<uint32_t>& excluded,
                                                   uint32_t vdisk_cnt_wanted);

  // ---- state, for the engine's callers and tests ----
  int32_t type() const { return type_; }
  const StrategyLevels& policy_info() const { return policy_info_; }
  // 1 while the last folding check removed a fault domain, else 0.
  uint32_t auto_folding() const { return auto_folding_; }
  // The disks the last choice could not take (excluded, current, chosen).
  const std::map<uint32_t, bool>& exclude_vdisk_id() const { return exclude_vdisk_id_; }
  // Present only while a choice runs.
  const PGCntTree* pg_cnt_tree() const { return pg_cnt_tree_.get(); }

  // Builds the choice's view of root `topo_id` (which must exist: failed
  // check) and the PG count tree of pool `pool_id` over it into
  // pg_cnt_tree(). Caller holds the topology's lock.
  void BuildPGCntTree(uint32_t topo_id, int32_t pool_id);
  // Drops the view and the PG count tree of the finished choice.
  void EndChoice();

 protected:
  Topology& topology() const { return *env_.topology; }
  PlacementRandom& random() { return random_; }

 private:
  // The level whose key is the number of levels, or null.
  const StrategyInfo* LastLevel() const;
  // The most of a PG's shards a choice puts in one fault domain of `level`
  // below `root`: the parity count (at least 1) while `level` folds and the
  // root's usable fault domains are not more than the PG's shards, else 1.
  uint32_t ShardsPerFaultDomainNotSafe(const Bucket& root, const StrategyInfo& level);
  // The start of every choice: the wanted count checked, *out emptied, the
  // root and the last level looked up. Null (with its error line) when the
  // choice ends there with 0.
  const StrategyInfo* StartChoice(uint32_t topo_id, const std::vector<uint32_t>& cur,
                                  const std::vector<uint32_t>& excluded, uint32_t vdisk_cnt_wanted,
                                  std::vector<uint32_t>* out, Bucket** root);
  // The rest of the choice, through the trees.
  uint32_t ChooseByTreesNotSafe(uint32_t topo_id, uint32_t pg_id, const StrategyInfo& last_level,
                                const std::vector<uint32_t>& cur,
                                const std::vector<uint32_t>& excluded, uint32_t vdisk_cnt_wanted,
                                std::vector<uint32_t>* out);

  // ---- folding, shared by both ways of choosing (pg_dist_folding.cc) ----
  enum class Folding { kRefused, kNotNeeded, kNeeded };
  // The steps of the folding decision before the fault domains are ordered,
  // over `domain_cnt` domains (`disk_level`: they are disks), with the
  // usable domains counted by `usable_cnt` only when it matters: kRefused
  // (with its info line), kNotNeeded (auto_folding_ 0), or kNeeded with the
  // parity count in *parity_cnt.
  Folding DecideFolding(uint32_t domain_cnt, bool disk_level,
                        const std::function<uint32_t()>& usable_cnt, uint32_t* parity_cnt);
  // Of `count` candidates for leaving out, heaviest first, the index of the
  // one left out: the lightest, unless a heavier one has fewer than
  // `min_disk_cnt` free disks (free_cnt(i)); then the heaviest of those,
  // each logged with its bucket id (bucket_id(i)).
  static size_t DomainToLeaveOut(size_t count, const std::function<uint32_t(size_t)>& bucket_id,
                                 const std::function<uint32_t(size_t)>& free_cnt,
                                 uint32_t min_disk_cnt);
  // The error line of a distribution tree with fewer nodes than levels.
  void LogTreeWithoutFaultDomains(uint32_t topo_id, const std::vector<uint32_t>& cur,
                                  const std::vector<uint32_t>& excluded) const;

  // ---- the choice on the workspace (pg_dist_workspace_choice.cc) ----
  // Takes the workspace of `root` and pool `pool_id` and builds what it lacks.
  void PrepareWorkspace(Bucket* root, int32_t pool_id);
  // Holds the workspace of `key`: the one held when it is that one (or when
  // there is no cache), else the cache's, the one held given back first.
  void HoldWorkspace(const ChoiceWorkspaceCache::Key& key);
  // Takes back the pool shards the batch's choices added, so that the counts
  // are the index's at the last catch-up (the shards the caller recorded
  // come as the index's changes), and gives the workspace to the cache.
  void GiveBackWorkspace();
  uint32_t ChooseInWorkspaceNotSafe(uint32_t topo_id, const StrategyInfo& last_level,
                                    const std::vector<uint32_t>& cur,
                                    const std::vector<uint32_t>& excluded,
                                    uint32_t vdisk_cnt_wanted, std::vector<uint32_t>* out);
  // CheckFoldingAndDeleteMinFaultDomain on the workspace's fault domains; a
  // removed fault domain is left out of its tree.
  bool FoldInWorkspace(const std::vector<uint32_t>& cur, const std::vector<uint32_t>& excluded,
                       uint32_t vdisk_cnt_wanted);
  // GenOneVdiskIDNotSafe on the workspace's node `node` at `depth`: the
  // node of the disk chosen, or kNoNode.
  uint32_t GenOneInWorkspace(uint32_t node, uint32_t depth, const StrategyInfo& last_level);
  // GetOneDiskNotSafeInRandom below the workspace's node: the disk's node, or kNoNode.
  uint32_t OneDiskInWorkspace(uint32_t node);
  // The debug lines of BuildDistTreeNotSafe for the workspace's tree.
  void LogWorkspaceTree() const;
  std::string StrategyText() const;
  // The weight of the view's node `node` from the view and the PG count tree.
  uint32_t NodeWeight(uint32_t node) const;
  // The options of the choice in progress, else read afresh.
  PlacementOptions CurrentOptions() const;
  // The disk's judgement from the view when it has the disk (`node`), else afresh.
  DiskJudgement Judge(const Disk& disk, uint32_t node, const PlacementOptions& options) const;
  // fn(disk, node) for every Disk at or below `bucket`, breadth first; `node`
  // is the disk's node in the view, or kNoNode when the bucket is outside it.
  void ForEachDiskBelow(Bucket* bucket, const std::function<void(Disk*, uint32_t)>& fn) const;

  int32_t type_;
  StrategyLevels policy_info_;
  std::map<uint32_t, bool> exclude_vdisk_id_;
  uint32_t auto_folding_ = 0;
  std::unique_ptr<PGCntTree> pg_cnt_tree_;
  PlacementEnv env_;
  PlacementRandom random_;
  RootView view_;  // of the choice in progress by trees; empty between choices
  // Kept between choices while nothing it read changed; null while the cache keeps it.
  std::unique_ptr<ChoiceWorkspace> workspace_;
  ChoiceWorkspaceCache::Key held_key_;  // of workspace_
  uint32_t batch_depth_ = 0;
  // In a batch whose choices have prepared the workspace: its counts follow
  // the batch's choices, not the index.
  bool counts_follow_batch_ = false;
  // In the choice in progress on the workspace: disks are known by their
  // nodes, and the workspace marks those not to be taken.
  bool disk_nodes_known_ = false;
  // The nodes whose pool count the last choice on the workspace raised.
  std::vector<uint32_t> last_choice_nodes_;
  // Those the choices of the batch raised since the workspace last followed
  // the index, in order.
  std::vector<uint32_t> batch_choice_nodes_;
};

class PGDistCopytSet : public PGDistPolicy {
 public:
  using PGDistPolicy::PGDistPolicy;
  void SetScatterWidth(uint32_t width) override;
  uint32_t scatter_width() const { return scatter_width_; }

 private:
  uint32_t scatter_width_ = 0;
};

// Orders distribution tree nodes (both non-null, else a fatal line and a
// failed check). WeightCompare: the heavier first, then the one with fewer
// shards. ShardCntCompare: the one with fewer shards first.
bool WeightCompare(const DistTreeNode* p, const DistTreeNode* n);
bool ShardCntCompare(const DistTreeNode* p, const DistTreeNode* n);

}  // namespace dovex::orvo::store::qn
