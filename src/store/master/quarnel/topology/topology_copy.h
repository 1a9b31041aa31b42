// A copy of the tree for the dumps ("topo dump", "disk dump"), taken on the
// update thread in slices of a bounded number of disks and read on another
// thread, where the dump is written from it as from the tree itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {

class TopologyCopy {
 public:
  // Disks copied per slice: 10,000 take 2 to 5 ms of the update thread's
  // CPU (console dump benchmark), the first slice's hosts of a 120,000-disk
  // tree as much again.
  static constexpr size_t kDisksPerSlice = 10000;

  // A copy of `source`, which must outlive the copying (not the copy).
  explicit TopologyCopy(const Topology& source);
  TopologyCopy(const TopologyCopy&) = delete;
  TopologyCopy& operator=(const TopologyCopy&) = delete;

  // Copies the next part of the source; true once the copy is whole. The
  // caller holds the source's lock shared, on the update thread (the disk
  // manager's states of the disks are copied with them). When a bucket was
  // added to or removed from the source since the copy began, the copy
  // starts again, so that it never holds part of a change.
  bool CopySlice(size_t max_disks = kDisksPerSlice);
  // How often the copy started again.
  int restarts() const { return restarts_; }

  // The copy: every bucket of the source with the tables the dumps read, its
  // id maxima and version, and the states the disk manager had for its
  // disks. Once whole; read by one thread at a time.
  const Topology& tree() const { return *copy_; }

 private:
  // The disk manager's states as they were copied.
  class States : public DiskLiveness {
   public:
    bool FindDiskState(uint32_t disk_id, QNDiskState* state) const override;
    void SetDiskDeadTimeMs(uint32_t, uint64_t) override {}
    void ReloadDiskView() override {}
    uint64_t StateChanges() const override { return 0; }

    std::unordered_map<uint32_t, QNDiskState> states;
  };

  void Begin();

  const Topology& source_;
  uint64_t version_ = 0;       // the source's when the copy began
  uint64_t version_sets_ = 0;  // the same for its wholesale replacements
  States states_;
  std::unique_ptr<Topology> copy_;
  uint32_t next_disk_ = 0;  // bucket id the next slice starts from
  bool begun_ = false;
  bool whole_ = false;
  int restarts_ = 0;
};

}  // namespace dovex::orvo::store::qn
