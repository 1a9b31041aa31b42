// One data disk known to the master: its liveness record, the state machine
// that changes it, and its two time-outs. The disk manager owns one per disk
// id; other parts of the master read them on the update thread (state,
// session id, time-outs) and never change them but through the machine's
// events.
#pragma once

#include <cstdint>
#include <memory>

#include "store/disk_state.h"

namespace dovex::orvo::store::qn {

class BootstrapEventContext;
class DiskMachineHost;
class QNDiskStateMachine;

// The liveness record the disk's state machine keeps.
struct DiskMachineRecord {
  QNDiskState state = DiskInit;      // code of the current state
  // The console's emulated state (DataDisk::EmulateState); DiskInit: none.
  QNDiskState emulated = DiskInit;
  QNDiskState pre_state = DiskInit;  // state left by the last noted transition
  // Last accepted heartbeat or bootstrap, entering DiskUpState, or restoring
  // the disk as down: ms of the master's monotonic clock.
  uint64_t hb_recv_timestamp = 0;
  uint64_t disk_id = 0;
  // bootstrap_stamp of the boot that brought the disk up; 0 while none.
  uint64_t bootstrap_timestamp = 0;
  uint64_t session_id = 0;  // 0 while the disk has none
  // The bootstrap that waits for the view write while persisting for up:
  // its batch (not owned) and the request's index in it.
  BootstrapEventContext* bootstrap_context = nullptr;
  int32_t bootstrap_index = -1;

  // The machine enters `entered`: its own move ends an emulated state.
  void Enter(QNDiskState entered) {
    state = entered;
    emulated = DiskInit;
  }
};

class DataDisk {
 public:
  // A disk with its heartbeat and dead time-outs and a machine that is not
  // started yet: its creator starts it and posts the event that settles it.
  // `host` outlives the disk.
  DataDisk(uint64_t disk_id, DiskMachineHost& host, uint64_t hb_timeout_ms,
           uint64_t dead_timeout_ms);
  // Destroys the machine without any action: the caller answers a waiting
  // bootstrap first (see bootstrap_waiting()).
  ~DataDisk();
  DataDisk(const DataDisk&) = delete;
  DataDisk& operator=(const DataDisk&) = delete;

  uint64_t disk_id() const { return record_.disk_id; }
  // The state the rest of the master acts on: an emulated one while it
  // holds, else the machine's.
  QNDiskState state() const {
    return record_.emulated != DiskInit ? record_.emulated : record_.state;
  }
  // The machine's own state, which the disk view holds and the liveness pass
  // judges.
  QNDiskState machine_state() const { return record_.state; }
  uint64_t session_id() const { return record_.session_id; }
  uint64_t hb_recv_timestamp() const { return record_.hb_recv_timestamp; }
  const DiskMachineRecord& record() const { return record_; }
  bool bootstrap_waiting() const { return record_.bootstrap_context != nullptr; }

  uint64_t hb_timeout_ms() const { return hb_timeout_ms_; }
  uint64_t dead_timeout_ms() const { return dead_timeout_ms_; }
  void set_hb_timeout_ms(uint64_t msec) { hb_timeout_ms_ = msec; }
  void set_dead_timeout_ms(uint64_t msec) { dead_timeout_ms_ = msec; }

  // Answers the bootstrap the disk waits for (if any) with failure and
  // `reason`; the machine learns nothing (for a master that may no longer
  // change anything).
  void AbandonWaitingBootstrap(const char* reason);

  // The liveness pass's excuse for a time this master itself was stopped
  // (`late_ms` before `now`): heartbeats sent meanwhile wait unread behind
  // the pass. Only the longest single stop since the last heartbeat is
  // excused, never the sum of several: between two stops the master reads
  // what the other disks send, so this one's silence is real.
  void ExcuseSilence(uint64_t late_ms, uint64_t now);
  // Time since the last heartbeat at `now`, less its excuse.
  uint64_t SilenceMs(uint64_t now) const;

  // The console's emulation of a disk event: state() gives `state` until the
  // machine next moves. The machine, the disk view and the liveness pass keep
  // the disk's own state; nothing is persisted or announced.
  void EmulateState(QNDiskState state);

  // The disk manager's handle on the machine (disk library only).
  QNDiskStateMachine& machine() { return *machine_; }

 private:
  // What the liveness pass reads of every disk five times a second comes
  // first: the time-outs, the excuse, the state and the last heartbeat share
  // a cache line.
  uint64_t hb_timeout_ms_;
  uint64_t dead_timeout_ms_;
  // The excuse and the heartbeat it was given for: a later heartbeat ends it.
  uint64_t excused_ms_ = 0;
  uint64_t excused_hb_ = 0;
  DiskMachineRecord record_;  // declared before the machine, which refers to it
  std::unique_ptr<QNDiskStateMachine> machine_;
};

}  // namespace dovex::orvo::store::qn
