// The choice workspaces of one topology, kept from one placement engine to
// the next. The master creates an engine for every operation, so a workspace
// kept only by its policy would be built again, a walk of the whole root and
// a count of the pool over the PG index, for every single choice. Here a
// policy takes the workspace of its root, pool and fault-domain levels when
// it starts choosing and gives it back when it is done, with the pool's
// counts as the PG index had them at its last catch-up; the next policy
// brings them up to date from the index's changes and rebuilds only what a
// change of the topology or of a disk made stale (ChoiceWorkspace).
//
// Also the number of vdisks below a root, which every engine's Init counts.
//
// Safe for use from several threads; a workspace belongs to one policy at a
// time: a second policy asking for the same one gets an empty one.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace dovex::orvo::store::qn {

class ChoiceWorkspace;
class Topology;

class ChoiceWorkspaceCache {
 public:
  struct Key {
    uint32_t root_id = 0;
    int32_t pool_id = 0;
    uint32_t levels = 0;  // the fault-domain levels' signature (TreeLevels::Signature)
    bool operator==(const Key& other) const {
      return root_id == other.root_id && pool_id == other.pool_id && levels == other.levels;
    }
  };

  ChoiceWorkspaceCache();
  ~ChoiceWorkspaceCache();
  ChoiceWorkspaceCache(const ChoiceWorkspaceCache&) = delete;
  ChoiceWorkspaceCache& operator=(const ChoiceWorkspaceCache&) = delete;

  // The workspace kept for `key` on `topology`, handed over; an empty one when
  // none is kept. Asking for another topology than the last forgets all kept.
  std::unique_ptr<ChoiceWorkspace> Take(const std::shared_ptr<Topology>& topology, const Key& key);
  // Keeps `workspace` for `key` on `topology`: the most recently given back
  // kKept, the oldest dropped first.
  void GiveBack(const std::shared_ptr<Topology>& topology, const Key& key,
                std::unique_ptr<ChoiceWorkspace> workspace);
  // The Disk buckets reachable from root `root_id` (as
  // Topology::GetVdiskCntByTopoId counts them), counted again only when the
  // tree's shape changed. Takes the topology's lock shared.
  uint32_t VdiskCount(const std::shared_ptr<Topology>& topology, uint32_t root_id);

 private:
  static constexpr size_t kKept = 4;

  // Caller holds mutex_. Forgets everything kept when `topology` is another.
  void Use(const std::shared_ptr<Topology>& topology);

  std::mutex mutex_;
  // Held so that no other topology takes its place at the same address while
  // views point into it.
  std::shared_ptr<Topology> topology_;
  std::list<std::pair<Key, std::unique_ptr<ChoiceWorkspace>>> kept_;  // newest first
  struct VdiskCountAt {
    uint64_t version = 0;       // the tree's shape when counted: its version
    uint64_t version_sets = 0;  // and its version_sets()
    uint32_t count = 0;
  };
  std::map<uint32_t, VdiskCountAt> vdisk_counts_;
};

}  // namespace dovex::orvo::store::qn
