/*
 * Passes the topology's work to the update thread and its questions to the disk manager, through
 * pointers that may be null. Tasks reach the update thread through Submit, either at once or from
 * a timer callback that hands the task over instead of running it.
 */
#include "store/master/quarnel/topology/topology_links.h"

#include <utility>

#include "orvo_log.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {

void TopologyLinks::SetExecutors(QuarnelUpdate* update, QuarnelTimer* timer) {
  update_ = update;
  timer_ = timer;
}

void TopologyLinks::QueueVdiskEvent(TopoEvent event, uint32_t disk_id) const {
  if (sink_ == nullptr) {
    QN_LOG(debug) << "no PG layer registered, vdisk_event (" << event << "), vdisk_id(" << disk_id
                  << ") dropped.";
    return;
  }
  // The task captures the sink's pointer, not `this`, so it does not depend on this object when it
  // runs.
  VdiskEventSink* sink = sink_;
  Post([sink, event, disk_id] { sink->NotifyVdiskEvent(event, disk_id); });
}

bool TopologyLinks::FindDiskState(uint32_t disk_id, QNDiskState* state) const {
  return disks_ != nullptr && disks_->FindDiskState(disk_id, state);
}

void TopologyLinks::SetDiskDeadTimeMs(uint32_t disk_id, uint64_t msec) const {
  if (disks_ != nullptr) disks_->SetDiskDeadTimeMs(disk_id, msec);
}

bool TopologyLinks::QueueDiskViewReload() const {
  if (disks_ == nullptr) return false;
  DiskLiveness* disks = disks_;
  return Post([disks] { disks->ReloadDiskView(); });
}

namespace {

bool Submit(QuarnelUpdate* update, TopologyLinks::Task task) {
  if (update == nullptr) {
    QN_LOG(error) << "no update thread handed to the topology, task dropped.";
    return false;
  }
  return update->Submit(std::move(task), [](QuarnelUpdate::Refusal why) {
    QN_LOG(error) << "the update thread refused a topology task (" << RefusalName(why) << ").";
  });
}

}  // namespace

bool TopologyLinks::Post(Task task) const { return Submit(update_, std::move(task)); }

// A missing timer is noticed here, a missing update thread only when the delay is over and Submit
// finds the null pointer.
void TopologyLinks::PostAfter(uint32_t msec, Task task) const {
  if (timer_ == nullptr) {
    QN_LOG(error) << "no timer handed to the topology, task dropped.";
    return;
  }
  QuarnelUpdate* update = update_;
  // `mutable` lets the callback move the task out, so it can deliver the task only once.
  timer_->AddEventAfter(msec, [update, task = std::move(task)]() mutable {
    Submit(update, std::move(task));
  });
}

}  // namespace dovex::orvo::store::qn
