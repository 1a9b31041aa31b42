#include "store/master/quarnel/disk/data_disk.h"

#include <algorithm>

#include "store/master/quarnel/disk/disk_machine_host.h"
#include "store/master/quarnel/disk/disk_state_machine.h"

namespace dovex::orvo::store::qn {

DataDisk::DataDisk(uint64_t disk_id, DiskMachineHost& host, uint64_t hb_timeout_ms,
                   uint64_t dead_timeout_ms)
    : hb_timeout_ms_(hb_timeout_ms),
      dead_timeout_ms_(dead_timeout_ms),
      machine_(std::make_unique<QNDiskStateMachine>(record_, host)) {
  record_.disk_id = disk_id;
}

void DataDisk::AbandonWaitingBootstrap(const char* reason) {
  FailWaitingBootstrap(record_, reason);
}

DataDisk::~DataDisk() {
  // Whoever removes a disk while its node waits for a bootstrap answer owes
  // the node that answer.
  FailWaitingBootstrap(record_, "Disk removed from DiskView, try again later");
}

void DataDisk::ExcuseSilence(uint64_t late_ms, uint64_t now) {
  const uint64_t hb = record_.hb_recv_timestamp;
  if (hb >= now) return;
  if (excused_hb_ != hb) excused_ms_ = 0;
  excused_hb_ = hb;
  // Never more than the silence so far: a heartbeat read while the pass
  // waited needs no excuse.
  excused_ms_ = std::max(excused_ms_, std::min(late_ms, now - hb));
}

uint64_t DataDisk::SilenceMs(uint64_t now) const {
  const uint64_t hb = record_.hb_recv_timestamp;
  const uint64_t silence = now > hb ? now - hb : 0;
  const uint64_t excused = excused_hb_ == hb ? excused_ms_ : 0;
  return silence > excused ? silence - excused : 0;
}

void DataDisk::EmulateState(QNDiskState state) {
  record_.emulated = state;
  machine_->host().NoteStateChange();
}

}  // namespace dovex::orvo::store::qn
