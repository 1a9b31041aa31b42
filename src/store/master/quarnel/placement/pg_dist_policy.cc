// The placement policy: shard counts and the choice of a PG's disks.
#include "store/master/quarnel/placement/pg_dist_policy.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "orvo_log.h"
#include "store/master/quarnel/placement/detail/choice_texts.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

// Chooses disks for a PG's shards and derives shard counts from the strategy levels. The public
// choices funnel into GetExcludePGDiskSetNotSafe, which validates through StartChoice and then
// works on a kept workspace, or through trees rebuilt for that one call when a bucket is reached
// twice. The tree way walks from the root towards the fault domains once per wanted disk and
// updates shard counts and weights after each pick, so later picks see earlier ones. Batches hold
// the workspace until the outermost EndBatch, and the counts their choices added are taken out
// again before the workspace is given back.
PGDistPolicy::PGDistPolicy(int32_t type, const StrategyLevels& policy_info, const PlacementEnv& env)
    : type_(type),
      policy_info_(policy_info),
      env_(env),
      random_(env.random_seed.value_or(PlacementRandom::ClockSeed())) {
  ORVO_ASSERT(env_.topology != nullptr);
}

// Giving the workspace back here also removes the counts of a batch that is still open, so the
// cache does not receive them.
PGDistPolicy::~PGDistPolicy() { GiveBackWorkspace(); }

// ---- shard counts ----

std::string PGDistPolicy::StrategyText() const {
  std::ostringstream text;
  for (const auto& [level, info] : policy_info_) text << info;
  return text.str();
}

// Levels multiply: with levels of 1+1 and 4+2 the result is 2 * 6 = 12. An empty strategy gives 1,
// the starting value.
uint32_t PGDistPolicy::GetShardCnt() {
  uint32_t count = 1;
  for (const auto& [level, info] : policy_info_) count *= uint32_t{info.data_num} + info.crc_num;
  QN_LOG(debug) << StrategyText() << ", shard_cnt: " << count << ".";
  return count;
}

uint32_t PGDistPolicy::GetDataShardCnt() {
  uint32_t count = 1;
  for (const auto& [level, info] : policy_info_) count *= info.data_num;
  QN_LOG(info) << StrategyText() << ", data shard_cnt: " << count << ".";
  return count;
}

// The parity product is not the total minus the data product: levels 1+1 and 4+2 give 2 here and 4
// for data, while the total is 12. One level without parity makes the whole result 0.
uint32_t PGDistPolicy::GetCrcShardCnt() {
  uint32_t count = 1;
  for (const auto& [level, info] : policy_info_) count *= info.crc_num;
  QN_LOG(info) << StrategyText() << ", crc shard_cnt: " << count << ".";
  return count;
}

void PGDistPolicy::SetScatterWidth(uint32_t width) {
  QN_LOG(info) << "Random policy ignore the scatter width: " << width << ".";
}

void PGDistCopytSet::SetScatterWidth(uint32_t width) {
  QN_LOG(info) << "CopySet policy set the scatter width: " << width << ".";
  scatter_width_ = width;
}

// Finds the level through the map's size instead of its largest key: keys 1 and 2 give level 2,
// while keys 1 and 3 look for 2 and give null. The pointer refers into policy_info_, so it stays
// valid as long as that map is unchanged.
const StrategyInfo* PGDistPolicy::LastLevel() const {
  auto it = policy_info_.find(static_cast<uint8_t>(policy_info_.size()));
  return it == policy_info_.end() ? nullptr : &it->second;
}

// ---- the choice ----

uint32_t PGDistPolicy::GetPGDiskSet(uint32_t topo_id, uint32_t pg_id,
                                    const std::vector<uint32_t>& cur, uint32_t vdisk_cnt_wanted,
                                    std::vector<uint32_t>* out) {
  return GetExcludePGDiskSet(topo_id, pg_id, cur, {}, vdisk_cnt_wanted, out);
}

uint32_t PGDistPolicy::GetExcludePGDiskSet(uint32_t topo_id, uint32_t pg_id,
                                           const std::vector<uint32_t>& cur,
                                           const std::vector<uint32_t>& excluded,
                                           uint32_t vdisk_cnt_wanted, std::vector<uint32_t>* out) {
  std::shared_lock<std::shared_mutex> lock(topology().rwlock());
  return GetExcludePGDiskSetNotSafe(topo_id, pg_id, cur, excluded, vdisk_cnt_wanted, out);
}

uint32_t PGDistPolicy::GetExcludePGDiskSetNotSafe(uint32_t topo_id, uint32_t pg_id,
                                                  const std::vector<uint32_t>& cur,
                                                  const std::vector<uint32_t>& excluded,
                                                  uint32_t vdisk_cnt_wanted,
                                                  std::vector<uint32_t>* out) {
  // Cleared before the first early return, so that ForgetLastChoice after a choice that ended in
  // StartChoice does not take back the disks of an earlier one.
  last_choice_nodes_.clear();
  Bucket* root = nullptr;
  const StrategyInfo* last_level = StartChoice(topo_id, cur, excluded, vdisk_cnt_wanted, out, &root);
  if (last_level == nullptr) return 0;
  // The pool is the top byte of the PG id: 0x05000012 belongs to pool 5. The shifted value is at
  // most 255, so the signed cast cannot turn negative.
  PrepareWorkspace(root, static_cast<int32_t>(pg_id >> 24));
  if (workspace_->view().repeated_bucket()) {
    // Counts and searches by bucket would need to tell its nodes apart.
    workspace_->Clear();
    // These node numbers belong to the workspace just cleared; left in place, GiveBackWorkspace
    // would later subtract shards at nodes that no longer stand for the same disks.
    batch_choice_nodes_.clear();
    return ChooseByTreesNotSafe(topo_id, pg_id, *last_level, cur, excluded, vdisk_cnt_wanted, out);
  }
  const uint32_t chosen =
      ChooseInWorkspaceNotSafe(topo_id, *last_level, cur, excluded, vdisk_cnt_wanted, out);
  if (batch_depth_ == 0) GiveBackWorkspace();
  return chosen;
}

// Takes the lock itself and leaves the workspace alone. It records no nodes in last_choice_nodes_,
// so a ForgetLastChoice after it has nothing to take back.
uint32_t PGDistPolicy::GetExcludePGDiskSetByTrees(uint32_t topo_id, uint32_t pg_id,
                                                  const std::vector<uint32_t>& cur,
                                                  const std::vector<uint32_t>& excluded,
                                                  uint32_t vdisk_cnt_wanted,
                                                  std::vector<uint32_t>* out) {
  std::shared_lock<std::shared_mutex> lock(topology().rwlock());
  last_choice_nodes_.clear();
  Bucket* root = nullptr;
  const StrategyInfo* last_level = StartChoice(topo_id, cur, excluded, vdisk_cnt_wanted, out, &root);
  if (last_level == nullptr) return 0;
  return ChooseByTreesNotSafe(topo_id, pg_id, *last_level, cur, excluded, vdisk_cnt_wanted, out);
}

const StrategyInfo* PGDistPolicy::StartChoice(uint32_t topo_id, const std::vector<uint32_t>& cur,
                                              const std::vector<uint32_t>& excluded,
                                              uint32_t vdisk_cnt_wanted,
                                              std::vector<uint32_t>* out, Bucket** root) {
  QN_ASSERT_MSG(!(vdisk_cnt_wanted > GetShardCnt()), "vdisk_cnt_wanted > GetShardCnt()");
  // Emptied ahead of the lookups, so a caller that gets 0 back also finds an empty list and not
  // the disks of an earlier call.
  out->clear();
  QN_LOG(debug) << "GetDisksSetsInRandom start Param(topo_id: " << topo_id
                << ", vdisk_cnt_wanted: " << vdisk_cnt_wanted << " "
                << CurAndExcludedText(cur, excluded) << ".";

  *root = topology().GetBucketByIdNotSafe(kBucketRoot, topo_id);
  if (*root == nullptr) {
    QN_LOG(error) << "Invalid topo id: " << topo_id;
    return nullptr;
  }
  const StrategyInfo* last_level = LastLevel();
  if (last_level == nullptr) {
    // Levels are keyed 1 to N; without the key N there is no fault-domain level.
    QN_LOG(error) << "Invalid topo id: " << topo_id << ", strategy levels are not keyed 1 to "
                  << policy_info_.size() << ": " << StrategyText();
  }
  return last_level;
}

uint32_t PGDistPolicy::ChooseByTreesNotSafe(uint32_t topo_id, uint32_t pg_id,
                                            const StrategyInfo& last_level,
                                            const std::vector<uint32_t>& cur,
                                            const std::vector<uint32_t>& excluded,
                                            uint32_t vdisk_cnt_wanted,
                                            std::vector<uint32_t>* out) {
  pg_cnt_tree_ = std::make_unique<PGCntTree>();
  // Ends the choice on every way out, early returns included. The DistTree below is declared later
  // and so is destroyed first, before the view it was built over is cleared.
  struct ChoiceEnd {
    PGDistPolicy* policy;
    ~ChoiceEnd() { policy->EndChoice(); }
  } choice_end{this};
  BuildPGCntTree(topo_id, static_cast<int32_t>(pg_id >> 24));

  std::vector<Bucket*> fault_domains;
  for (uint32_t node = 0; node < view_.size(); ++node) {
    if (view_.bucket(node)->type == last_level.fault_domain) {
      fault_domains.push_back(view_.bucket(node));
    }
  }
  // Has to run before the tree is built: it may remove a domain from the list, which the tree then
  // leaves out, and it sets auto_folding_, which GenOneVdiskIDNotSafe reads for its limit.
  if (!CheckFoldingAndDeleteMinFaultDomain(fault_domains, cur, excluded, vdisk_cnt_wanted)) {
    return 0;
  }

  DistTree tree(view_);
  BuildDistTreeNotSafe(&tree, fault_domains);
  // A tree with fewer nodes than levels cannot have a node for each of them: 2 nodes under a
  // strategy of 3 levels end the choice here.
  if (tree.CountNodes() < policy_info_.size()) {
    LogTreeWithoutFaultDomains(topo_id, cur, excluded);
    return 0;
  }
  BuildExistDomainNotSafe(tree, cur);

  exclude_vdisk_id_.clear();
  for (uint32_t id : excluded) exclude_vdisk_id_[id] = true;
  for (uint32_t id : cur) exclude_vdisk_id_[id] = true;

  // A failed attempt does not end the loop. With 4 disks wanted and 2 failed attempts, the call
  // returns 2, and out holds just the disks found, without placeholders.
  for (uint32_t attempt = 0; attempt < vdisk_cnt_wanted; ++attempt) {
    const uint32_t disk_id = GenOneVdiskIDNotSafe(tree, DistTree::kRoot);
    if (disk_id == 0) {
      QN_LOG(info) << "Get disk failed, (topo_id: " << topo_id
                   << "), vdisk_cnt_wanted: " << vdisk_cnt_wanted
                   << CurAndExcludedText(cur, excluded) << ".";
      continue;
    }
    out->push_back(disk_id);
    Disk* disk = topology().GetBucketByDiskIdNotSafe(disk_id);
    QN_ASSERT_MSG(disk != nullptr, "nullptr != disk_bucket");
    exclude_vdisk_id_[disk_id] = true;
    // The pool count must rise before the weights below are recomputed, because a weight is
    // capacity divided by pool shards plus 1. A disk of 1200 MiB with 2 shards weighs 400, and
    // after this pick 1200 / 4 = 300.
    PGCntTreeIncPGCnt(*pg_cnt_tree_, disk);
    const uint32_t chosen = FindDistTreeNode(tree, disk);
    QN_ASSERT_MSG(chosen != RootView::kNoNode, "nullptr != tmp");
    // The PG now counts on the disk's branch: more shards there, less weight.
    for (uint32_t node = chosen; node != RootView::kNoNode; node = tree.node(node).parent) {
      ++tree.node(node).shard_cnt;
    }
    // Ancestors are reweighed too, since their weights cover all disks below them; a stale one
    // would keep drawing later picks into the same branch.
    for (uint32_t node = chosen; node != RootView::kNoNode; node = tree.node(node).parent) {
      tree.node(node).weight = GetBucketWeightNotSafe(tree.node(node).bucket);
    }
  }
  QN_LOG(debug) << "GetDisksSetsInRandom start Param(topo_id: " << topo_id
                << "), vdisk_cnt_wanted: " << vdisk_cnt_wanted << CurAndExcludedText(cur, excluded)
                << ChosenText(*out) << ".";
  return static_cast<uint32_t>(out->size());
}

void PGDistPolicy::LogTreeWithoutFaultDomains(uint32_t topo_id, const std::vector<uint32_t>& cur,
                                              const std::vector<uint32_t>& excluded) const {
  std::ostringstream text;
  text << CurAndExcludedText(cur, excluded) << "Invalid topo id: " << topo_id
       << ", without useful fault domain: \n";
  for (const auto& [level, info] : policy_info_) text << info << "\n";
  QN_LOG(error) << text.str();
}

void PGDistPolicy::BuildPGCntTree(uint32_t topo_id, int32_t pool_id) {
  Bucket* root = topology().GetBucketByIdNotSafe(kBucketRoot, topo_id);
  QN_ASSERT_MSG(root != nullptr, "b != nullptr");
  view_.Build(topology(), root, PlacementOptions::Read());
  // ChooseByTreesNotSafe has already put a fresh tree here; this line serves callers that build
  // the counts without a choice.
  if (pg_cnt_tree_ == nullptr) pg_cnt_tree_ = std::make_unique<PGCntTree>();
  BuildPGCntTreeRecurse(pg_cnt_tree_.get(), view_);
  pg_cnt_tree_->CountPool(pool_id, env_.pg_index);
}

void PGDistPolicy::EndChoice() {
  pg_cnt_tree_.reset();
  view_.Clear();
}

void PGDistPolicy::BeginBatch() { ++batch_depth_; }

void PGDistPolicy::EndBatch() {
  ORVO_ASSERT(batch_depth_ > 0);
  if (--batch_depth_ == 0) {
    // Dropped together with the batch's counts: GiveBackWorkspace subtracts these nodes as well,
    // and a later ForgetLastChoice would subtract them a second time.
    last_choice_nodes_.clear();
    GiveBackWorkspace();
  }
}

void PGDistPolicy::ForgetLastChoice() {
  // The workspace still counts the pool of that choice: nothing was chosen
  // or rebuilt since.
  for (uint32_t node : last_choice_nodes_) workspace_->RemovePoolShard(node);
  // Shortens the batch's list by the nodes just subtracted, so GiveBackWorkspace does not subtract
  // them again: 5 entries with 2 from the last choice leave 3.
  if (batch_depth_ > 0) {
    // They are the last the batch raised.
    batch_choice_nodes_.resize(batch_choice_nodes_.size() -
                               std::min(batch_choice_nodes_.size(), last_choice_nodes_.size()));
  }
  last_choice_nodes_.clear();
}

void PGDistPolicy::HoldWorkspace(const ChoiceWorkspaceCache::Key& key) {
  // Without a cache the one workspace serves every key, and held_key_ is not consulted.
  if (workspace_ != nullptr && (env_.workspaces == nullptr || held_key_ == key)) return;
  // Must come before held_key_ changes, because the old workspace is returned under the old key.
  GiveBackWorkspace();
  workspace_ = env_.workspaces != nullptr ? env_.workspaces->Take(env_.topology, key)
                                          : std::make_unique<ChoiceWorkspace>();
  held_key_ = key;
  // Its first choice brings it up to date with the index, in a batch too.
  counts_follow_batch_ = false;
}

// Undoes the batch's own counts, newest first. A disk with 3 pool shards that was chosen once
// stands at 4 and returns to 3; the shard its caller recorded then arrives from the index and
// makes it 4, not 5. Without a cache the workspace stays in workspace_ for the next choice.
void PGDistPolicy::GiveBackWorkspace() {
  if (workspace_ == nullptr) return;
  for (auto node = batch_choice_nodes_.rbegin(); node != batch_choice_nodes_.rend(); ++node) {
    workspace_->RemovePoolShard(*node);
  }
  batch_choice_nodes_.clear();
  counts_follow_batch_ = false;
  if (env_.workspaces != nullptr) {
    env_.workspaces->GiveBack(env_.topology, held_key_, std::move(workspace_));
  }
}

// Depth-first search with backtracking. 0 means that no disk was found below this node, and the
// caller then goes on to the next sibling.
uint32_t PGDistPolicy::GenOneVdiskIDNotSafe(DistTree& tree, uint32_t node) {
  const DistTreeNode& here = tree.node(node);
  QN_LOG(debug) << "try fault_domain bucket id: " << here.bucket->id
                << ", weight: " << GetBucketWeightNotSafe(here.bucket)
                << ", tree_node weight:" << here.weight << ".";
  const StrategyInfo* last_level = LastLevel();
  QN_ASSERT_MSG(last_level != nullptr, "policy_info_.end() != policy_iter");

  if (here.bucket->type == last_level->fault_domain) {
    // A fault domain takes one shard of the PG, or up to the parity count
    // while folding.
    const uint32_t limit = auto_folding_ != 0 ? uint32_t{last_level->crc_num} : 1;
    if (here.shard_cnt >= limit) {
      // Picks stop at the limit, so a count above it comes from the PG's current disks; it is
      // logged and the domain passed over.
      if (here.shard_cnt > limit) {
        QN_LOG(warning) << "fault_domain bucket id: " << here.bucket->id
                        << ", type: " << BucketType2Str(here.bucket->type)
                        << ", shard_cnt:" << here.shard_cnt << ".";
      }
      return 0;
    }
    if (Disk* disk = GetOneDiskNotSafeInRandom(here.bucket)) {
      QN_LOG(debug) << "choose fault_domain bucket id: " << here.bucket->id
                    << ", weight: " << GetBucketWeightNotSafe(here.bucket) << ".";
      return disk->disk_id;
    }
  }

  std::vector<uint32_t> children;
  tree.ForEachChild(node, [&children](uint32_t child) { children.push_back(child); });
  // Shuffling before the stable sorts is what makes the choice among equal siblings random;
  // without it they would keep the tree's order.
  random_.Shuffle(&children);
  const auto by_shards = [&tree](uint32_t p, uint32_t n) {
    return ShardCntCompare(&tree.node(p), &tree.node(n));
  };
  const auto by_weight = [&tree](uint32_t p, uint32_t n) {
    return WeightCompare(&tree.node(p), &tree.node(n));
  };
  // Stable sorts: siblings equal in both keys keep the shuffle's order.
  if (here.bucket->type < last_level->fault_domain) {
    std::stable_sort(children.begin(), children.end(), by_shards);
  }
  // Weight decides first and shards break ties: siblings of weight 400 with 1 shard, 400 with 0
  // and 300 with 0 are tried as 400 with 0, 400 with 1, then 300.
  std::stable_sort(children.begin(), children.end(), by_weight);
  for (uint32_t child : children) {
    QN_LOG(debug) << "choose fault_domain bucket id: " << tree.node(child).bucket->id
                  << ", weight: " << tree.node(child).weight
                  << "shard_cnt: " << tree.node(child).shard_cnt << ".";
  }
  // A heavy branch may have only full fault domains or excluded disks, so the lighter siblings are
  // tried in turn before giving up.
  for (uint32_t child : children) {
    if (const uint32_t disk_id = GenOneVdiskIDNotSafe(tree, child)) return disk_id;
  }
  return 0;
}

}  // namespace dovex::orvo::store::qn
