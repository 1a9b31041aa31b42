// The placement policy: the choice of a PG's disks on the policy's
// workspace. It makes the choice of the tree operations (ChooseByTreesNotSafe,
// GenOneVdiskIDNotSafe, CheckFoldingAndDeleteMinFaultDomain,
// GetOneDiskNotSafeInRandom) with the same draws in the same order, and
// writes the same log lines, but reads counts, weights and eligibility from
// the workspace's arrays and tries siblings in order without sorting them
// all first.
#include <algorithm>
#include <atomic>
#include <utility>

#include "common/logger.h"
#include "orvo_log.h"
#include "store/master/quarnel/placement/detail/choice_texts.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

bool DebugLinesWritten() {
  return Logger::core_severity_level.load(std::memory_order_relaxed) <= logger::debug;
}

// Siblings tried one by one before the rest are sorted at once: the first
// one nearly always yields a disk.
constexpr size_t kSiblingsPickedOneByOne = 3;

}  // namespace

void PGDistPolicy::PrepareWorkspace(Bucket* root, int32_t pool_id) {
  ChoiceWorkspace::TreeLevels levels;
  levels.fault_domain = LastLevel()->fault_domain;
  for (const auto& [level, info] : policy_info_) {
    if (info.fault_domain >= kBucketRoot && info.fault_domain <= kBucketDisk) {
      levels.fault_domain_level[info.fault_domain] = true;
    }
  }
  HoldWorkspace({root->id, pool_id, levels.Signature()});
  ChoiceWorkspace& work = *workspace_;
  const PlacementOptions options = PlacementOptions::Read();
  const uint64_t version = topology().version();
  // Within a batch the workspace stands for the index from its first choice
  // on: every choice raises the counts as the PG core records the shards.
  // Otherwise it is kept while no disk changed, and its counts follow the
  // index's changes.
  const bool follow_index = batch_depth_ == 0 || !counts_follow_batch_;
  const bool reusable = work.BuiltFor(root, version, options) &&
                        (!follow_index || work.CatchUpWithDisks(topology()));
  if (!reusable) {
    work.Build(topology(), root, options, levels);
    work.set_topology_version(version);
    batch_choice_nodes_.clear();
  } else if (follow_index) {
    work.view().LogDisksNotWeighed();
  }
  if (!work.CountedFor(pool_id, env_.pg_index) ||
      (follow_index && !work.CatchUpWithIndex(topology(), env_.pg_index))) {
    work.CountPool(pool_id, env_.pg_index);
    batch_choice_nodes_.clear();
  }
  counts_follow_batch_ = batch_depth_ > 0;
}

uint32_t PGDistPolicy::ChooseInWorkspaceNotSafe(uint32_t topo_id, const StrategyInfo& last_level,
                                                const std::vector<uint32_t>& cur,
                                                const std::vector<uint32_t>& excluded,
                                                uint32_t vdisk_cnt_wanted,
                                                std::vector<uint32_t>* out) {
  struct ChoiceEnd {
    PGDistPolicy* policy;
    ~ChoiceEnd() {
      policy->workspace_->EndChoice();
      // Outside a batch the counts go back to the index's: the PG core's
      // record of the shards, if it makes one, comes as index changes.
      if (policy->batch_depth_ == 0) policy->ForgetLastChoice();
    }
  } choice_end{this};
  ChoiceWorkspace& work = *workspace_;
  const RootView& view = work.view();

  if (!FoldInWorkspace(cur, excluded, vdisk_cnt_wanted)) return 0;
  if (DebugLinesWritten()) LogWorkspaceTree();
  if (work.retained_cnt() < policy_info_.size()) {
    LogTreeWithoutFaultDomains(topo_id, cur, excluded);
    return 0;
  }

  // The PG's current disks close their fault domains.
  for (uint32_t disk_id : cur) {
    if (disk_id == 0) continue;
    Disk* disk = topology().GetBucketByDiskIdNotSafe(disk_id);
    if (disk == nullptr) continue;
    const uint32_t node = view.Find(disk);
    if (node == RootView::kNoNode || !work.retained(node)) {
      QN_LOG(info) << "disk_id(" << disk_id << "), bucket id(" << disk->id
                   << "), don't have dist_tree_node.";
      continue;
    }
    work.AddChoiceShard(node);
  }

  exclude_vdisk_id_.clear();
  for (uint32_t id : excluded) exclude_vdisk_id_[id] = true;
  for (uint32_t id : cur) exclude_vdisk_id_[id] = true;

  // Within a batch, where every disk id of the view is known to lead to its
  // own node, a disk chosen needs no look-up by its id, and the disks not to
  // be taken are marked on their nodes.
  disk_nodes_known_ = batch_depth_ > 0 && work.DiskIdsLeadToTheirNodes(topology());
  if (disk_nodes_known_) {
    for (const auto& [id, flag] : exclude_vdisk_id_) {
      const uint32_t node = view.FindDisk(topology().GetBucketIdByDiskId(id));
      if (node != RootView::kNoNode) work.Exclude(node);
    }
  }
  for (uint32_t attempt = 0; attempt < vdisk_cnt_wanted; ++attempt) {
    uint32_t node = GenOneInWorkspace(0, 0, last_level);
    if (node == RootView::kNoNode) {
      QN_LOG(info) << "Get disk failed, (topo_id: " << topo_id
                   << "), vdisk_cnt_wanted: " << vdisk_cnt_wanted
                   << CurAndExcludedText(cur, excluded) << ".";
      continue;
    }
    const uint32_t disk_id = view.disk_id(node);
    out->push_back(disk_id);
    if (!disk_nodes_known_) {
      Disk* disk = topology().GetBucketByDiskIdNotSafe(disk_id);
      QN_ASSERT_MSG(disk != nullptr, "nullptr != disk_bucket");
      node = view.Find(disk);
      if (node == RootView::kNoNode) {
        QN_LOG(info) << "Get pgcnt tree failed, bucket_id: " << disk->id << ".";
      }
    }
    exclude_vdisk_id_[disk_id] = true;
    // The PG now counts on the disk's branch: more of the pool's shards
    // there, less weight; and one more of the PG's own.
    if (node != RootView::kNoNode) {
      work.AddPoolShard(node);
      last_choice_nodes_.push_back(node);
      if (batch_depth_ > 0) batch_choice_nodes_.push_back(node);
    }
    QN_ASSERT_MSG(node != RootView::kNoNode && work.retained(node), "nullptr != tmp");
    work.AddChoiceShard(node);
    if (disk_nodes_known_) work.Exclude(node);
  }
  QN_LOG(debug) << "GetDisksSetsInRandom start Param(topo_id: " << topo_id
                << "), vdisk_cnt_wanted: " << vdisk_cnt_wanted << CurAndExcludedText(cur, excluded)
                << ChosenText(*out) << ".";
  return static_cast<uint32_t>(out->size());
}

void PGDistPolicy::LogWorkspaceTree() const {
  const RootView& view = workspace_->view();
  for (uint32_t node = 0; node < view.size(); ++node) {
    if (!workspace_->retained(node)) continue;
    uint32_t depth = 0;
    for (uint32_t up = view.parent(node); up != RootView::kNoNode; up = view.parent(up)) ++depth;
    QN_LOG(debug) << "Gen tree lvl: " << depth << ", bucket id: " << view.bucket(node)->id
                  << ", type: " << view.bucket(node)->type;
  }
}

bool PGDistPolicy::FoldInWorkspace(const std::vector<uint32_t>& cur,
                                   const std::vector<uint32_t>& excluded,
                                   uint32_t vdisk_cnt_wanted) {
  ChoiceWorkspace& work = *workspace_;
  const RootView& view = work.view();
  const std::vector<uint32_t>& all_domains = work.fault_domains();
  uint32_t parity_cnt = 0;
  const bool disk_level = !all_domains.empty() && view.type(all_domains.front()) == kBucketDisk;
  switch (DecideFolding(static_cast<uint32_t>(all_domains.size()), disk_level,
                        [&work] { return work.usable_fault_domain_cnt(); }, &parity_cnt)) {
    case Folding::kRefused: return false;
    case Folding::kNotNeeded: return true;
    case Folding::kNeeded: break;
  }

  // Heaviest first; equal weights in random order.
  std::vector<uint32_t>& domains = work.domain_list();
  domains = all_domains;
  random().Shuffle(&domains);
  std::stable_sort(domains.begin(), domains.end(),
                   [&work](uint32_t p, uint32_t n) { return work.weight(p) > work.weight(n); });

  const auto disks_below = [&view](uint32_t node, auto&& fn) {
    view.ForEachBelow(node, [&](uint32_t below) {
      if (view.is_disk(below)) fn(below);
    });
  };
  // A domain that holds one of the PG's disks stays.
  std::vector<uint32_t> candidates;
  for (uint32_t domain : domains) {
    bool holds_current = false;
    for (uint32_t disk_id : cur) {
      disks_below(domain, [&](uint32_t disk) {
        holds_current = holds_current || view.disk_id(disk) == disk_id;
      });
      if (holds_current) break;
    }
    if (!holds_current) candidates.push_back(domain);
  }
  if (candidates.empty()) {
    QN_LOG(info) << "should folding, but no faultdomain can be erased.";
    return false;
  }
  const uint32_t chosen = candidates[DomainToLeaveOut(
      candidates.size(), [&](size_t i) { return view.bucket(candidates[i])->id; },
      [&](size_t i) {
        uint32_t free_cnt = 0;
        disks_below(candidates[i], [&](uint32_t disk) {
          if (view.recorded(disk) &&
              std::find(excluded.begin(), excluded.end(), view.disk_id(disk)) == excluded.end()) {
            ++free_cnt;
          }
        });
        return free_cnt;
      },
      std::min(vdisk_cnt_wanted, parity_cnt))];
  QN_LOG(debug) << "auto folding exclude bucket_id:" << view.bucket(chosen)->id
                << ", min weight: " << work.weight(chosen) << ".";
  work.LeaveOut(chosen);
  auto_folding_ = 1;
  return true;
}

uint32_t PGDistPolicy::GenOneInWorkspace(uint32_t node, uint32_t depth,
                                         const StrategyInfo& last_level) {
  ChoiceWorkspace& work = *workspace_;
  const RootView& view = work.view();
  QN_LOG(debug) << "try fault_domain bucket id: " << view.bucket(node)->id
                << ", weight: " << work.weight(node) << ", tree_node weight:" << work.weight(node)
                << ".";

  if (view.type(node) == last_level.fault_domain) {
    // A fault domain takes one shard of the PG, or up to the parity count
    // while folding.
    const uint32_t limit = auto_folding_ != 0 ? uint32_t{last_level.crc_num} : 1;
    const uint32_t shard_cnt = work.shard_cnt(node);
    if (shard_cnt >= limit) {
      if (shard_cnt > limit) {
        QN_LOG(warning) << "fault_domain bucket id: " << view.bucket(node)->id
                        << ", type: " << BucketType2Str(view.type(node))
                        << ", shard_cnt:" << shard_cnt << ".";
      }
      return RootView::kNoNode;
    }
    const uint32_t disk = OneDiskInWorkspace(node);
    if (disk != RootView::kNoNode) {
      QN_LOG(debug) << "choose fault_domain bucket id: " << view.bucket(node)->id
                    << ", weight: " << work.weight(node) << ".";
      // Disk id 0 names no disk: the fault domain yields none.
      return view.disk_id(disk) != 0 ? disk : RootView::kNoNode;
    }
  }

  std::vector<uint32_t>& children = work.list_at_depth(depth);
  const uint32_t first = view.first_child(node);
  children.resize(view.child_count(node));
  size_t kept = 0;
  for (uint32_t child = first; child < first + children.size(); ++child) {
    children[kept] = child;
    kept += work.retained(child) ? 1 : 0;
  }
  children.resize(kept);
  random_.Shuffle(&children);
  // Heavier first, then fewer of the PG's shards, then the shuffle's order.
  const uint64_t* ranks = work.ranks();
  const auto before = [ranks](uint32_t p, uint32_t n) { return ranks[p] > ranks[n]; };
  bool sorted = false;
  if (DebugLinesWritten()) {
    std::stable_sort(children.begin(), children.end(), before);
    sorted = true;
    for (uint32_t child : children) {
      QN_LOG(debug) << "choose fault_domain bucket id: " << view.bucket(child)->id
                    << ", weight: " << work.weight(child) << "shard_cnt: " << work.shard_cnt(child)
                    << ".";
    }
  }
  for (size_t next = 0; next < children.size(); ++next) {
    if (!sorted && next == kSiblingsPickedOneByOne) {
      std::stable_sort(children.begin() + next, children.end(), before);
      sorted = true;
    }
    if (!sorted) {
      // The first of the rest in the order goes to the front of the rest,
      // which keep the shuffle's order among themselves.
      size_t best = next;
      uint64_t best_rank = ranks[children[next]];
      for (size_t i = next + 1; i < children.size(); ++i) {
        if (ranks[children[i]] > best_rank) {
          best = i;
          best_rank = ranks[children[i]];
        }
      }
      std::rotate(children.begin() + next, children.begin() + best, children.begin() + best + 1);
    }
    const uint32_t disk = GenOneInWorkspace(children[next], depth + 1, last_level);
    if (disk != RootView::kNoNode) return disk;
  }
  return RootView::kNoNode;
}

uint32_t PGDistPolicy::OneDiskInWorkspace(uint32_t node) {
  ChoiceWorkspace& work = *workspace_;
  const RootView& view = work.view();
  std::vector<uint32_t>& candidates = work.candidates();
  candidates.clear();
  uint32_t highest = 0;
  UnchoosableDisks unchoosable;
  size_t choosable = 0;
  // Among the heaviest eligible disks that are not excluded, in walk order.
  view.ForEachBelow(node, [&](uint32_t below) {
    if (!view.is_disk(below)) return;
    if (!view.choosable(below)) {
      unchoosable.Add(view.usable(below));
      return;
    }
    ++choosable;
    if (disk_nodes_known_ ? work.excluded(below)
                          : exclude_vdisk_id_.count(view.disk_id(below)) != 0) {
      return;
    }
    const uint32_t weight = work.weight(below);
    if (weight > highest) {
      highest = weight;
      candidates.clear();
    }
    if (weight == highest) candidates.push_back(below);
  });
  if (!unchoosable.empty()) QN_LOG(error) << unchoosable.Text(view.bucket(node)->id, choosable);
  if (candidates.empty()) return RootView::kNoNode;
  const uint32_t chosen = candidates[random_.Draw() % candidates.size()];
  QN_LOG(debug) << "Get Disk in random, disk id:" << view.disk_id(chosen);
  return chosen;
}

}  // namespace dovex::orvo::store::qn
