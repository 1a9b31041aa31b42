// What the topology uses of the process that runs it (the update thread and
// the timer of its MasterEnv) and of the subsystems built on top of it. The
// PG layer and the disk manager register themselves at start-up, before
// requests are served, and stay registered for the life of the process.
//
// Nothing is faked when a piece is missing: without a vdisk event sink the
// events are dropped with a debug line, and without a disk manager no disk
// has a liveness state (as for a disk the disk manager does not know).
#pragma once

#include <cstdint>
#include <functional>

#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

enum QNDiskState : int32_t;
class QuarnelTimer;
class QuarnelUpdate;

// The PG layer's receiver of disk events (PGMgt::NotifyVdiskEvent).
class VdiskEventSink {
 public:
  virtual ~VdiskEventSink() = default;
  // Runs on the update thread as a task of its own, queued by the topology
  // after the change, so never under the topology's lock. `event` is a
  // TopoEvent number.
  virtual void NotifyVdiskEvent(int32_t event, uint32_t vdisk_id) = 0;
};

// What the topology reads and sets of the disk manager, on the update thread.
class DiskLiveness {
 public:
  virtual ~DiskLiveness() = default;
  // True with the disk's current state when the disk manager has the disk.
  virtual bool FindDiskState(uint32_t disk_id, QNDiskState* state) const = 0;
  // Sets the time a down disk waits before it counts as dead; nothing for a
  // disk the disk manager does not have.
  virtual void SetDiskDeadTimeMs(uint32_t disk_id, uint64_t msec) = 0;
  // Reloads the disk view against the topology (after a JSON import).
  virtual void ReloadDiskView() = 0;
  // A number that changes whenever a disk's state changes or a disk enters
  // or leaves the disk manager: readers that keep states compare it.
  virtual uint64_t StateChanges() const = 0;
};

class TopologyLinks {
 public:
  using Task = std::function<void()>;

  TopologyLinks() = default;
  TopologyLinks(const TopologyLinks&) = delete;
  TopologyLinks& operator=(const TopologyLinks&) = delete;

  // Registration, at start-up only (not synchronised with the users).
  // `update` and `timer` outlive the topology.
  void SetExecutors(QuarnelUpdate* update, QuarnelTimer* timer);
  void SetVdiskEventSink(VdiskEventSink* sink) { sink_ = sink; }
  void SetDiskLiveness(DiskLiveness* disks) {
    disks_ = disks;
    ++liveness_sets_;
  }

  // Queues sink->NotifyVdiskEvent(event, disk_id) on the update pool, to run
  // after the current task. Without a sink (or executor) the event is
  // dropped with a debug line.
  void QueueVdiskEvent(TopoEvent event, uint32_t disk_id) const;

  // The disk manager's state of the disk; false when it has no such disk (or
  // no disk manager is registered).
  bool FindDiskState(uint32_t disk_id, QNDiskState* state) const;
  void SetDiskDeadTimeMs(uint32_t disk_id, uint64_t msec) const;
  // The disk manager's StateChanges (0 without one), in a range of its own
  // for every disk manager set: a reader comparing it sees a new one as a
  // change, whatever its own count.
  uint64_t DiskStateChanges() const {
    return (liveness_sets_ << 40) + (disks_ == nullptr ? 0 : disks_->StateChanges());
  }
  // Queues the disk manager's reload of its view; false when there is none.
  bool QueueDiskViewReload() const;

  // Queues `task` on the update thread, now or once `msec` milliseconds have
  // passed (the timer only hands it over). A task the update thread refuses,
  // or that finds no executors, is logged and dropped.
  bool Post(Task task) const;
  void PostAfter(uint32_t msec, Task task) const;

 private:
  QuarnelUpdate* update_ = nullptr;  // not owned
  QuarnelTimer* timer_ = nullptr;    // not owned
  VdiskEventSink* sink_ = nullptr;  // not owned
  DiskLiveness* disks_ = nullptr;   // not owned
  uint64_t liveness_sets_ = 0;
};

}  // namespace dovex::orvo::store::qn
