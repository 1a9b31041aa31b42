/*
 * Gathers disk reports in one set for each kind of event and handles them together in a delayed
 * task. Up and down reports are passed on at once and adjust the time after which a disk counts as
 * dead. Dead reports go through a capacity check for each root, and the disks it holds back move
 * to a waiting set that a timer retries. Every set is emptied by its collection, which is what
 * lets the next report schedule a new task.
 */
#include "store/master/quarnel/topology/disk_event_collector.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "common/configs.h"
#include "orvo_log.h"
#include "store/disk_state.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {
namespace {

template <class T>
T Option(T common::Configs::*member) {
  return MasterConfig::GetInstance().Get(member);
}

// Capacity figures of one root for the rebuild gate, in MiB.
struct RootLoad {
  // Summed over the root's up disks only; the gate compares used space with up_total, so space on
  // other disks never counts as room.
  uint64_t up_total = 0;
  uint64_t up_used = 0;
  uint64_t up_count = 0;
  uint64_t dead_used = 0;
  bool ready = true;  // every up disk has reported its capacity
};

// A disk that reports more available than capacity counts as 0 used; cast directly, the negative
// difference would become a huge unsigned number.
uint64_t Used(const Disk& disk) {
  const int64_t used = disk.statistic.capacity - disk.statistic.available;
  return used > 0 ? static_cast<uint64_t>(used) : 0;
}

}  // namespace

void DiskEventCollector::NotifyDiskEvent(uint32_t disk_id, TopoEvent event) {
  const Disk* disk = topology_->GetBucketByDiskIdNotSafe(disk_id);
  if (disk == nullptr || disk->status != kDiskIn) return;
  // Tested before the insert below: while any set holds a report, a collection is already
  // scheduled, so a batch gets one task however many disks report.
  if (pending_down_.empty() && pending_dead_.empty() && pending_up_.empty()) {
    links_->PostAfter(static_cast<uint32_t>(Option(&common::Configs::qn_topo_event_interval_msec)), [this] {
      // The task runs after this call has returned, so it cannot rely on the caller's lock and
      // takes its own.
      std::shared_lock<std::shared_mutex> lock(topology_->rwlock());
      QN_LOG(warning) << "Start to Collect disk events....";
      CollectDiskEvent();
    });
  }
  switch (event) {
    case kTopoEventDown:
      pending_down_.insert(disk_id);
      break;
    case kTopoEventDead:
      pending_dead_.insert(disk_id);
      break;
    case kTopoEventUp:
      pending_up_.insert(disk_id);
      break;
  }
}

void DiskEventCollector::CollectDiskEvent() {
  CollectDiskEventWithType(kTopoEventDown, &pending_down_);
  CollectDiskEventWithType(kTopoEventDead, &pending_dead_);
  CollectDiskEventWithType(kTopoEventUp, &pending_up_);
}

void DiskEventCollector::CollectDiskEventWithType(TopoEvent event, std::set<uint32_t>* disk_ids) {
  if (disk_ids->empty()) return;
  switch (event) {
    case kTopoEventUp:
      CollectUp(disk_ids);
      break;
    case kTopoEventDown:
      CollectDown(disk_ids);
      break;
    case kTopoEventDead:
      CollectDead(disk_ids);
      break;
  }
}

void DiskEventCollector::CollectUp(std::set<uint32_t>* disk_ids) {
  const uint64_t dead_msec = Option(&common::Configs::qn_default_dead_msec);
  for (uint32_t disk_id : *disk_ids) {
    // Puts back the default time-out, which CheckHostOfDownDisk may have replaced while the whole
    // host was down.
    links_->SetDiskDeadTimeMs(disk_id, dead_msec);
    links_->QueueVdiskEvent(kTopoEventUp, disk_id);
    QN_LOG(info) << "receive vdisk(" << disk_id << ") up event.";
  }
  disk_ids->clear();
}

void DiskEventCollector::CollectDown(std::set<uint32_t>* disk_ids) {
  // The down event is queued for each reported disk, but only those still down now are candidates
  // for the host check, since a state may have changed during the delay. Each check removes at
  // least the disk it was given, so the loop over the candidates ends.
  std::set<uint32_t> candidates;
  for (uint32_t disk_id : *disk_ids) {
    QN_LOG(info) << "receive vdisk(" << disk_id << ") down event.";
    links_->QueueVdiskEvent(kTopoEventDown, disk_id);
    QNDiskState state;
    if (links_->FindDiskState(disk_id, &state) && state == DiskDown) candidates.insert(disk_id);
  }
  disk_ids->clear();
  while (!candidates.empty()) CheckHostOfDownDisk(*candidates.begin(), &candidates);
}

void DiskEventCollector::CheckHostOfDownDisk(uint32_t disk_id, std::set<uint32_t>* candidates) {
  // Removed before the early return for a missing host; otherwise the caller's loop would pick the
  // same disk again without end.
  candidates->erase(disk_id);
  Disk* disk = topology_->GetBucketByDiskIdNotSafe(disk_id);
  Bucket* host = topology_->GetAncestorsBucketByTypeNotSafe(kBucketHost, disk);
  if (host == nullptr) {
    QN_LOG(error) << "down vdisk(" << disk_id << ") has no host in the topology, skipped.";
    return;
  }
  bool host_has_up_disk = false;
  std::vector<uint32_t> not_up;
  topology_->TopoTraversalNotSafe(host->id, kBucketHost, [&](Bucket* bucket) {
    if (bucket->type != kBucketDisk) return;
    const uint32_t id = static_cast<Disk*>(bucket)->disk_id;
    // One visit settles the whole host: if disks 4, 5 and 6 of one host are all candidates, the
    // check of 4 removes 5 and 6 as well.
    candidates->erase(id);
    QNDiskState state;
    // A disk without a state neither proves that the host is up nor gets a new time-out.
    if (!links_->FindDiskState(id, &state)) {
      QN_LOG(info) << "diskManager is not find, diskid=" << id;
    } else if (state == DiskUp) {
      host_has_up_disk = true;
    } else {
      not_up.push_back(id);
    }
  });
  if (host_has_up_disk) return;
  const uint64_t host_dead_msec = Option(&common::Configs::qn_host_dead_msec);
  // Applies to each disk of the host that has a state other than up, not just to those reported in
  // this batch.
  for (uint32_t id : not_up) links_->SetDiskDeadTimeMs(id, host_dead_msec);
  QN_LOG(info) << "Host(" << host->id << ") is down, dead time will set to " << host_dead_msec
               << " msec.";
}

void DiskEventCollector::CollectDead(std::set<uint32_t>* disk_ids) {
  // Removes the disks it passes on or discards; what is left in the set afterwards is exactly what
  // the gate held back.
  DoingDeadEvent(disk_ids);
  if (disk_ids->empty()) {
    QN_LOG(debug) << "dead disk not wait";
    return;
  }
  std::ostringstream list;
  for (uint32_t disk_id : *disk_ids) {
    waiting_.insert(disk_id);
    list << disk_id << ", ";
  }
  // Emptied once the disks are in waiting_, as a leftover entry would keep NotifyDiskEvent from
  // scheduling the next batch.
  disk_ids->clear();
  QN_LOG(info) << "dead disk to waiting, disk_list=" << list.str();
  // Keeps a single retry running: disks held back later join waiting_ and are taken up by the
  // retry already scheduled.
  if (!redo_) {
    redo_ = true;
    ArmRedo();
  }
}

void DiskEventCollector::ArmRedo() {
  links_->PostAfter(static_cast<uint32_t>(Option(&common::Configs::qn_topo_dead_interval_msec)),
                    [this] { RedoDeadEvent(); });
}

void DiskEventCollector::DoingDeadEvent(std::set<uint32_t>* disk_ids) {
  // Grouped by root because the gate decides for a root as a whole: its dead disks pass together
  // or stay together. The pointers hold only while the caller keeps the topology locked.
  std::map<uint32_t, std::vector<const Disk*>> dead_by_root;
  for (auto it = disk_ids->begin(); it != disk_ids->end();) {
    const uint32_t disk_id = *it;
    QN_LOG(info) << "receive vdisk(" << disk_id << ") dead event.";
    const Disk* disk = topology_->GetBucketByDiskIdNotSafe(disk_id);
    QNDiskState state;
    if (disk == nullptr) {
      QN_LOG(info) << "discard vdisk(" << disk_id << ") dead event.";
      it = disk_ids->erase(it);
    } else if (links_->FindDiskState(disk_id, &state) && state == DiskDead) {
      // A waiting disk that has come back falls to the last branch and is dropped, so its data is
      // not rebuilt.
      Bucket* root =
          topology_->GetAncestorsBucketByTypeNotSafe(kBucketRoot, const_cast<Disk*>(disk));
      if (root == nullptr) {
        QN_LOG(error) << "get root failed, dead vdisk(" << disk_id << ") skipped.";
        it = disk_ids->erase(it);
        continue;
      }
      dead_by_root[root->id].push_back(disk);
      ++it;
    } else {
      QN_LOG(info) << "diskManager is not find or not dead, diskid=" << disk_id;
      it = disk_ids->erase(it);
    }
  }

  const uint64_t rebuild_pct = Option(&common::Configs::qn_rebuild_avail_cap_pct);
  for (const auto& [root_id, dead] : dead_by_root) {
    RootLoad load;
    topology_->TopoTraversalNotSafe(root_id, kBucketRoot, [&](Bucket* bucket) {
      if (bucket->type != kBucketDisk) return;
      const Disk& disk = *static_cast<const Disk*>(bucket);
      QNDiskState state;
      if (!links_->FindDiskState(disk.disk_id, &state)) {
        QN_LOG(info) << "diskManager is not find, diskid=" << disk.disk_id;
      } else if (state == DiskUp) {
        load.up_total += static_cast<uint64_t>(std::max<int64_t>(disk.statistic.capacity, 0));
        load.up_used += Used(disk);
        ++load.up_count;
        // One up disk without a capacity holds back the whole root, even if the figures of the
        // others would pass.
        if (disk.statistic.capacity == 0) load.ready = false;
      } else if (disk.statistic.available != 0) {
        // Counts any disk that has a state other than up, so the data of disks that are merely
        // down is included too.
        load.dead_used += Used(disk);
      }
    });
    // A dead disk that reported nothing free counts as an average up disk.
    for (const Disk* disk : dead) {
      // The traversal left these disks out, so nothing is counted twice. With 900 MiB used on 3 up
      // disks, each adds 300.
      if (disk->statistic.available == 0 && load.up_count != 0) {
        load.dead_used += load.up_used / load.up_count;
      }
    }
    // Multiplied out to avoid a division. With 1000 MiB in total, 500 used and a limit of 80
    // percent, 200 MiB of dead data passes (70000 < 80000) and 300 does not (80000 < 80000). A
    // root with no up disk has a total of 0 and never passes.
    const bool pass = (load.dead_used + load.up_used) * 100 < load.up_total * rebuild_pct;
    QN_LOG(info) << "rebuild condition(" << (pass ? 1 : 0) << "): topo(" << root_id
                 << "), up used cap(" << load.up_used << "), dead used cap(" << load.dead_used
                 << "), up total cap(" << load.up_total << "), rebuild_percent(" << rebuild_pct
                 << "%).";
    if (!pass || !load.ready) continue;
    for (const Disk* disk : dead) {
      QN_LOG(info) << "receive vdisk(" << disk->disk_id << ") dead event and notify pg.";
      // Safe during the loop, which walks the root's own list and not this set.
      disk_ids->erase(disk->disk_id);
      links_->QueueVdiskEvent(kTopoEventDead, disk->disk_id);
    }
  }
}

void DiskEventCollector::RedoDeadEvent() {
  QN_LOG(warning) << "rebuild will redo dead disk cnt(" << waiting_.size() << ").";
  std::shared_lock<std::shared_mutex> lock(topology_->rwlock());
  DoingDeadEvent(&waiting_);
  if (!waiting_.empty()) {
    // Only an emptied waiting_ ends the cycle; redo_ then turns false, and the next held-back disk
    // starts a new one.
    ArmRedo();
  } else {
    QN_LOG(info) << "rebuild is over";
    redo_ = false;
  }
}

}  // namespace dovex::orvo::store::qn
