/*
 * Hands out each kept workspace to one holder at a time: Take removes it from the list and
 * GiveBack puts it at the front. Every access first calls Use under mutex_, so whatever is kept
 * belongs to the topology in topology_. VdiskCount takes the topology's lock before mutex_, while
 * Take and GiveBack lock mutex_ alone.
 */
#include "store/master/quarnel/placement/choice_workspace_cache.h"

#include <shared_mutex>

#include "store/master/quarnel/placement/choice_workspace.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

ChoiceWorkspaceCache::ChoiceWorkspaceCache() = default;
// Defined here, where ChoiceWorkspace is complete, because destroying the unique_ptrs in kept_
// needs the full type.
ChoiceWorkspaceCache::~ChoiceWorkspaceCache() = default;

void ChoiceWorkspaceCache::Use(const std::shared_ptr<Topology>& topology) {
  if (topology_ == topology) return;
  // Dropped before topology_ is replaced, so the old topology is still held while workspaces
  // pointing into it are destroyed.
  kept_.clear();
  vdisk_counts_.clear();
  topology_ = topology;
}

std::unique_ptr<ChoiceWorkspace> ChoiceWorkspaceCache::Take(const std::shared_ptr<Topology>& topology,
                                                            const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Use(topology);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first == key) {
      std::unique_ptr<ChoiceWorkspace> workspace = std::move(it->second);
      kept_.erase(it);
      return workspace;
    }
  }
  return std::make_unique<ChoiceWorkspace>();
}

void ChoiceWorkspaceCache::GiveBack(const std::shared_ptr<Topology>& topology, const Key& key,
                                    std::unique_ptr<ChoiceWorkspace> workspace) {
  std::lock_guard<std::mutex> lock(mutex_);
  Use(topology);
  // Two policies may have held workspaces for the same key; the later one given back replaces the
  // earlier, so a key occurs once.
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first == key) {
      kept_.erase(it);
      break;
    }
  }
  kept_.emplace_front(key, std::move(workspace));
  if (kept_.size() > kKept) kept_.pop_back();
}

uint32_t ChoiceWorkspaceCache::VdiskCount(const std::shared_ptr<Topology>& topology,
                                          uint32_t root_id) {
  std::shared_lock<std::shared_mutex> topology_lock(topology->rwlock());
  std::lock_guard<std::mutex> lock(mutex_);
  Use(topology);
  VdiskCountAt& at = vdisk_counts_[root_id];
  // A new entry has count 0 and is therefore counted; a root without disks is walked again at each
  // call.
  if (at.version != topology->version() || at.version_sets != topology->version_sets() ||
      at.count == 0) {
    at.version = topology->version();
    at.version_sets = topology->version_sets();
    at.count = 0;
    topology->TopoTraversalNotSafe(root_id, kBucketRoot, [&at](Bucket* bucket) {
      if (bucket->type == kBucketDisk) ++at.count;
    });
  }
  return at.count;
}

}  // namespace dovex::orvo::store::qn
