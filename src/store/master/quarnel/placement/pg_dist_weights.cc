// The placement policy: bucket weights and the draw of one disk.
#include <algorithm>

#include "orvo_log.h"
#include "store/master/quarnel/placement/detail/choice_texts.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
// While a view is set its options apply, so the judgements of one choice rest on one reading of
// the configuration.
PlacementOptions PGDistPolicy::CurrentOptions() const {
  return view_.empty() ? PlacementOptions::Read() : view_.options();
}

// A disk with a node gets the answers stored in the view; one without is judged afresh. `node`
// must be the disk's own node in view_.
DiskJudgement PGDistPolicy::Judge(const Disk& disk, uint32_t node,
                                  const PlacementOptions& options) const {
  if (node != RootView::kNoNode) {
    DiskJudgement judgement;
    judgement.recorded = view_.recorded(node);
    judgement.usable = view_.usable(node);
    judgement.weighable = view_.weighable(node);
    judgement.choosable = view_.choosable(node);
    return judgement;
  }
  return JudgeDisk(disk, *topology().links(), options);
}

// Walks the view when the bucket is in it and the topology otherwise. `fn` gets kNoNode on the
// second path, which tells it that no stored values exist for the disk.
void PGDistPolicy::ForEachDiskBelow(Bucket* bucket,
                                    const std::function<void(Disk*, uint32_t)>& fn) const {
  const uint32_t start = view_.Find(bucket);
  if (start != RootView::kNoNode) {
    view_.ForEachBelow(start, [&](uint32_t node) {
      if (view_.bucket(node)->type == kBucketDisk) fn(static_cast<Disk*>(view_.bucket(node)), node);
    });
    return;
  }
  topology().TopoTraversalNotSafe(bucket->id, bucket->type, [&](Bucket* visited) {
    if (visited->type == kBucketDisk) fn(static_cast<Disk*>(visited), RootView::kNoNode);
  });
}

// A node that the PG count tree is missing or too small to hold counts as having 0 PGs.
uint32_t PGDistPolicy::NodeWeight(uint32_t node) const {
  const uint64_t pg_cnt =
      pg_cnt_tree_ != nullptr && node < pg_cnt_tree_->size() ? pg_cnt_tree_->pg_cnt(node) : 0;
  return BucketWeight(view_.weighable_capacity(node), pg_cnt);
}

// Looks the bucket up separately in the PG count tree and in the view, since it may be in one and
// not the other.
uint32_t PGDistPolicy::GetBucketWeightNotSafe(Bucket* bucket) {
  uint64_t pg_cnt = 0;
  if (pg_cnt_tree_ != nullptr) {
    const uint32_t node = pg_cnt_tree_->FindByBucket(bucket);
    if (node != RootView::kNoNode) pg_cnt = pg_cnt_tree_->pg_cnt(node);
  }
  const uint32_t node = view_.Find(bucket);
  if (node != RootView::kNoNode) {
    return BucketWeight(view_.weighable_capacity(node), pg_cnt);
  }
  // Outside the choice's view: sum afresh.
  const PlacementOptions options = CurrentOptions();
  uint64_t capacity = 0;
  ForEachDiskBelow(bucket, [&](Disk* disk, uint32_t) {
    // Only weighable disks add capacity; a bucket without one is weighed with capacity 0.
    if (JudgeDisk(*disk, *topology().links(), options).weighable) {
      capacity += static_cast<uint64_t>(disk->statistic.capacity);
    } else {
      QN_LOG(info) << "DiskState:" << disk->status << ", available capaicty: "
                   << disk->statistic.available;
    }
  });
  return BucketWeight(capacity, pg_cnt);
}

// Takes two passes over the disks: the first finds the highest weight, the second collects the
// disks that have it, and one of those is drawn at random.
Disk* PGDistPolicy::GetOneDiskNotSafeInRandom(Bucket* bucket) {
  const PlacementOptions options = CurrentOptions();
  const auto weight_of = [this](Disk* disk, uint32_t node) {
    return node != RootView::kNoNode ? NodeWeight(node) : GetBucketWeightNotSafe(disk);
  };
  uint32_t highest = 0;
  UnchoosableDisks unchoosable;
  size_t choosable = 0;
  ForEachDiskBelow(bucket, [&](Disk* disk, uint32_t node) {
    const DiskJudgement judgement = Judge(*disk, node, options);
    if (!judgement.choosable) {
      // Gathered and logged once after the walk, not disk by disk.
      unchoosable.Add(judgement.usable);
      return;
    }
    ++choosable;
    const uint32_t weight = weight_of(disk, node);
    // Excluded disks must not raise the maximum, or the second pass might match nothing. With
    // weights 8, 12 and 20 and the last excluded, the highest is 12. They still count as choosable
    // in the log text.
    if (exclude_vdisk_id_.count(disk->disk_id) != 0) return;
    if (weight > highest) highest = weight;
  });
  if (!unchoosable.empty()) QN_LOG(error) << unchoosable.Text(bucket->id, choosable);
  std::vector<Disk*> candidates;
  // Has to apply the same filters as the first pass. If the remaining disks all weigh 0, they all
  // match the starting maximum of 0 and stay candidates.
  ForEachDiskBelow(bucket, [&](Disk* disk, uint32_t node) {
    if (!Judge(*disk, node, options).choosable) return;
    if (exclude_vdisk_id_.count(disk->disk_id) != 0) return;
    if (weight_of(disk, node) == highest) candidates.push_back(disk);
  });
  // Null tells the caller that no disk below the bucket is both choosable and not excluded.
  if (candidates.empty()) return nullptr;
  Disk* chosen = candidates[random_.Draw() % candidates.size()];
  QN_LOG(debug) << "Get Disk in random, disk id:" << chosen->disk_id;
  return chosen;
}

}  // namespace dovex::orvo::store::qn
