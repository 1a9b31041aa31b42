// The liveness state machine of one disk, on Boost.Statechart, with the events
// it reacts to. Heavy: included only by the disk library's own sources and its
// tests; the rest of the master sees DataDisk (data_disk.h).
//
// A disk never moves between its steady states (up, down, dead) directly:
// every move goes through a persisting state that writes the target state into
// the current disk view, registers the disk for the next view write and waits;
// the steady state, and its announcement to the topology, follow only when the
// store has confirmed the write. Only the moves out of DiskInitState restore a
// state that is already stored.
//
// Events are processed one at a time on the update thread. An event without a
// reaction in the current state is dropped. Every state but DiskInitState
// answers each heartbeat and bootstrap exactly once (a bootstrap that moves the
// disk towards up when the view write ends).
#pragma once

#include <boost/statechart/event.hpp>
#include <boost/statechart/state_machine.hpp>
#include <cstdint>

#include "store/master/quarnel/disk/data_disk.h"

namespace dovex::orvo::store::qn {

class DiskMachineHost;
class HeartbeatEventContext;

namespace sc = boost::statechart;

// A heartbeat of the batch `context`, request and answer `index`.
struct HeartbeatEvent : sc::event<HeartbeatEvent> {
  HeartbeatEvent(HeartbeatEventContext* batch, int32_t at) : context(batch), index(at) {}
  HeartbeatEventContext* context;
  int32_t index;
};

// A bootstrap of the batch `context`, request and answer `index`.
struct BootstrapEvent : sc::event<BootstrapEvent> {
  BootstrapEvent(BootstrapEventContext* batch, int32_t at) : context(batch), index(at) {}
  BootstrapEventContext* context;
  int32_t index;
};

// Start-up: the stored view holds the disk up with this session.
struct TransToUpStateEvent : sc::event<TransToUpStateEvent> {
  explicit TransToUpStateEvent(uint64_t session) : session_id(session) {}
  uint64_t session_id;
};
// Start-up: stored down.
struct TransToDownStateEvent : sc::event<TransToDownStateEvent> {};
// Start-up: stored dead; also the first event of a disk a bootstrap names.
struct TransToDeadStateEvent : sc::event<TransToDeadStateEvent> {};
// The view write that held the disk's change succeeded or failed. A write
// that went unanswered fails too, but may have landed: a bootstrap waiting
// for it is told so.
struct PersistSuccessEvent : sc::event<PersistSuccessEvent> {};
struct PersistFailEvent : sc::event<PersistFailEvent> {
  explicit PersistFailEvent(bool unanswered_write = false) : unanswered(unanswered_write) {}
  bool unanswered;
};
// Liveness: an up disk was silent longer than its heartbeat time-out; the
// session it had then.
struct DiskDownEvent : sc::event<DiskDownEvent> {
  explicit DiskDownEvent(uint64_t session) : session_id(session) {}
  uint64_t session_id;
};
// Liveness: a down disk was silent longer than its dead time-out.
struct DiskOutEvent : sc::event<DiskOutEvent> {};

// Answers the bootstrap the disk waits for (if any) with failure and `reason`,
// and forgets it: for a machine that is about to be destroyed.
void FailWaitingBootstrap(DiskMachineRecord& m, const char* reason);

struct DiskInitState;

class QNDiskStateMachine : public sc::state_machine<QNDiskStateMachine, DiskInitState> {
 public:
  // Both outlive the machine.
  QNDiskStateMachine(DiskMachineRecord& record, DiskMachineHost& host)
      : record_(record), host_(host) {}
  ~QNDiskStateMachine() override;

  // Enters DiskInitState.
  void Start();

  DiskMachineRecord& m() { return record_; }
  DiskMachineHost& host() { return host_; }

 private:
  DiskMachineRecord& record_;
  DiskMachineHost& host_;
};

}  // namespace dovex::orvo::store::qn
