// Batches the disk up, down and dead reports of the disk state machines and,
// on the update thread, turns each batch into vdisk events for the PG layer
// and new dead time-outs in the disk manager. A dead disk is passed on only
// while the up disks of its root can take its data; held-back dead disks are
// tried again periodically until they pass, come back or vanish.
//
// Everything runs on the update thread under the topology's lock (exclusive
// for reports, shared for collecting), so the sets need no lock of their own.
#pragma once

#include <cstdint>
#include <set>

#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

class Topology;
class TopologyLinks;

class DiskEventCollector {
 public:
  // Both must outlive the collector, and every task it has queued.
  DiskEventCollector(Topology* topology, const TopologyLinks* links)
      : topology_(topology), links_(links) {}
  DiskEventCollector(const DiskEventCollector&) = delete;
  DiskEventCollector& operator=(const DiskEventCollector&) = delete;

  // A disk's state machine entered up, down or dead. Reports for a disk that
  // is not attached or not IN are ignored. The first report of a batch
  // schedules its collection `qn_topo_event_interval_msec` later. The caller
  // holds the topology's lock exclusively.
  void NotifyDiskEvent(uint32_t disk_id, TopoEvent event);

  // The pending down, dead and up reports, in that order. The caller holds
  // the topology's lock (shared is enough).
  void CollectDiskEvent();
  void CollectDiskEventWithType(TopoEvent event, std::set<uint32_t>* disk_ids);
  // The capacity gate: passes (notifies and removes) the dead disks of every
  // root whose up disks can take their data; the others stay in the set.
  void DoingDeadEvent(std::set<uint32_t>* disk_ids);
  // The periodic retry of the held-back dead disks; takes the lock itself.
  void RedoDeadEvent();

  const std::set<uint32_t>& waiting() const { return waiting_; }
  bool redo_armed() const { return redo_; }

 private:
  void CollectUp(std::set<uint32_t>* disk_ids);
  void CollectDown(std::set<uint32_t>* disk_ids);
  void CollectDead(std::set<uint32_t>* disk_ids);
  // Sets the host dead time-out on the disks of the candidate's host when
  // none of them is up; removes every disk of that host from `candidates`.
  void CheckHostOfDownDisk(uint32_t disk_id, std::set<uint32_t>* candidates);
  void ArmRedo();

  Topology* topology_;
  const TopologyLinks* links_;
  std::set<uint32_t> pending_down_;
  std::set<uint32_t> pending_dead_;
  std::set<uint32_t> pending_up_;
  std::set<uint32_t> waiting_;  // dead disks the capacity gate holds back
  bool redo_ = false;           // a retry of waiting_ is scheduled
};

}  // namespace dovex::orvo::store::qn
