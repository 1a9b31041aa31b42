/*
 * Drives one disk's life as a Boost.Statechart machine. From the start state it goes straight to
 * up, down or dead; later changes pass through a persisting state, which puts the new state in the
 * host's view, registers the disk for the write and waits for the outcome. Heartbeats and
 * bootstraps arrive as a batch context and an index, and a reaction fills that one answer, then
 * calls ResponseAck. A bootstrap that takes a disk up is answered only when its write ends. State
 * objects die on each transition, so session, stamps, previous state and the waiting bootstrap
 * live in the shared DiskMachineRecord.
 */
#include "store/master/quarnel/disk/disk_state_machine.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <climits>

#include "quarnel.pb.h"
#include "store/master/common/record_write.h"
#include "store/master/quarnel/disk/disk_batch_context.h"
#include "store/master/quarnel/disk/disk_machine_host.h"
#include "store/master/quarnel/disk/quarnel_identity.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/topology/report_disk_info.h"

namespace dovex::orvo::store::qn {

// The window of a disk's liveness line at its call site: none for a disk in
// the tree, whose every line is kept; one per call site, the disk manager's,
// for another disk, as nodes can report any number of those.
#define QN_DISK_LINE_LIMIT (InTree() ? nullptr : &QN_OWN_LINE_LIMIT(host().LooseDiskLines()))
namespace {

namespace mpl = boost::mpl;

constexpr char kUpStampMismatch[] = "Disk already In DiskUp and bootstrap_stamp not match, try again";
constexpr char kInPersistingForUp[] = "Disk already In PersistingForDiskUp, try again later";
constexpr char kInPersistingForDown[] = "Disk In Persisting For DiskDown State";
constexpr char kInPersistingForDead[] = "Disk is In PersistingForDeadState, try again later";
constexpr char kPersistFailed[] = "Persist into ETCD failed, try again later";

// The master's identity and the disk id on an answer.
template <class Answer>
void Stamp(Answer* answer, uint64_t disk_id) {
  // Serves both answer types. It sets neither success nor reason, so a caller still has to do that
  // before ResponseAck.
  const Quarnel& quarnel = Quarnel::GetInstance();
  answer->set_master_version(quarnel.version());
  answer->set_master_name(quarnel.name());
  answer->set_disk_id(disk_id);
}

// One index picks both the request and its answer. mutable_ack takes an existing entry and adds
// none, so the answers must be laid out before the event is dispatched.
const ::store::HeartbeatRequest& RequestOf(const HeartbeatEvent& ev) {
  return ev.context->request().req(ev.index);
}
::store::HeartbeatAck* AnswerOf(const HeartbeatEvent& ev) {
  return ev.context->ack().mutable_ack(ev.index);
}
// Takes the context and index apart from an event, because PersistingForUpState answers from the
// pair saved in the record, long after the BootstrapEvent is gone.
const ::store::BootstrapRequest& RequestOf(BootstrapEventContext* context, int32_t index) {
  return context->request().req(index);
}
::store::BootstrapAck* AnswerOf(BootstrapEventContext* context, int32_t index) {
  return context->ack().mutable_ack(index);
}

// A refusal of one request of a batch. It may be the batch's last answer,
// which completes the call and frees the context: whatever a log line reads
// of the context (its peer) is read before.
void RefuseHeartbeat(const DiskMachineRecord& m, const HeartbeatEvent& ev, const char* reason) {
  ::store::HeartbeatAck* answer = AnswerOf(ev);
  Stamp(answer, m.disk_id);
  answer->set_success(false);
  answer->set_reason(reason);
  ev.context->ResponseAck();
}

void RefuseBootstrap(const DiskMachineRecord& m, BootstrapEventContext* context, int32_t index,
                     const char* reason) {
  ::store::BootstrapAck* answer = AnswerOf(context, index);
  Stamp(answer, m.disk_id);
  // A refused bootstrap carries session 0, the same value the record is given when a disk loses
  // its session.
  answer->set_session_id(0);
  answer->set_success(false);
  answer->set_reason(reason);
  context->ResponseAck();
}

// Whole MiB of a byte count, as the topology's console form takes them.
int WholeMiB(uint64_t bytes) {
  // The shift divides by 1,048,576 and rounds down: 1,572,864 bytes give 1. The clamp keeps a
  // count above INT_MAX MiB from turning negative in the cast.
  const uint64_t mib = bytes >> 20;
  return mib > INT_MAX ? INT_MAX : static_cast<int>(mib);
}

// Free bytes of a report; a used size above the total counts as full.
uint64_t FreeBytes(uint64_t disk_id, uint64_t total, uint64_t used) {
  // The sizes are unsigned: total 100 and used 30 give 70, but used 120 would wrap round to nearly
  // 2^64 free bytes. Equal sizes give 0 here, without the warning.
  if (used <= total) return total - used;
  QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), warning)
      << " DiskId=" << disk_id << " reports used size " << used << " above total size " << total
      << ", taken as full";
  return 0;
}

// A bootstrap of a down or dead disk: remembered until the view write that
// takes the disk up ends, its capacity reported to the topology.
void TakeBootstrap(QNDiskStateMachine& machine, const BootstrapEvent& ev) {
  // Leaves the answer open: a caller must not call ResponseAck but go to PersistingForUpState,
  // whose reactions to the write's outcome answer through the saved context and index.
  DiskMachineRecord& m = machine.m();
  const ::store::BootstrapRequest& req = RequestOf(ev.context, ev.index);
  m.bootstrap_timestamp = req.bootstrap_stamp();
  m.bootstrap_context = ev.context;
  m.bootstrap_index = ev.index;
  // Must be saved before the transition, since PersistingForUpState enters its own state into the
  // record. A failed write reads pre_state to choose between dead and down.
  m.pre_state = m.state;
  // A zero total or used size counts as no report, and nothing is sent to the topology.
  if (machine.host().TopologyLoaded() && req.total_size() != 0 && req.used_size() != 0) {
    // The topology gets total and free space here, not used space: 10 GiB total with 4 GiB used is
    // reported as 10240 and 6144.
    machine.host().ReportCapacity(
        static_cast<uint32_t>(m.disk_id), WholeMiB(req.total_size()),
        WholeMiB(FreeBytes(m.disk_id, req.total_size(), req.used_size())));
  }
}

// Leaves bootstrap_timestamp alone, because a successful boot must keep its stamp; whoever wants
// that gone zeroes it separately. The pointer has to be cleared before the answer is sent, as
// ResponseAck may free the context.
void ClearBootstrap(DiskMachineRecord& m) {
  m.bootstrap_context = nullptr;
  m.bootstrap_index = -1;
}

}  // namespace

// Declared ahead because the states name each other in transit<>: up leads to down, down to dead,
// and both back to up, so no order of definitions would do.
struct DiskUpState;
struct DiskDownState;
struct DiskDeadState;
struct PersistingForUpState;
struct PersistingForDownState;
struct PersistingForDeadState;

// Every state reaches the machine's record and host the same way.
template <class State>
struct DiskState : sc::state<State, QNDiskStateMachine> {
  using Base = sc::state<State, QNDiskStateMachine>;
  using typename Base::my_context;
  // Passing my_context to the base lets machine(), m() and host() work already inside the
  // constructors. This body runs before the derived state's own, so NoteStateChange comes before
  // that state calls Enter().
  explicit DiskState(my_context ctx) : Base(ctx) { host().NoteStateChange(); }
  QNDiskStateMachine& machine() { return this->outermost_context(); }
  DiskMachineRecord& m() { return machine().m(); }
  DiskMachineHost& host() { return machine().host(); }
  // Asked at each call and not cached, so a disk that joins or leaves the tree changes its log
  // limit without a change of state.
  bool InTree() { return host().DiskInTree(static_cast<uint32_t>(m().disk_id)); }
};

// Leaves only on the three Trans events and starts no write. Heartbeats and bootstraps have no
// reaction here, so nothing in this state would answer them: the machine has to be moved on before
// either is dispatched.
struct DiskInitState : DiskState<DiskInitState> {
  using reactions = mpl::list<sc::custom_reaction<TransToUpStateEvent>,
                              sc::custom_reaction<TransToDownStateEvent>,
                              sc::custom_reaction<TransToDeadStateEvent>>;

  explicit DiskInitState(my_context ctx) : DiskState(ctx) {
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Enter DiskInit State";
  }

  sc::result react(const TransToUpStateEvent& ev) {
    // Only the session is taken over, with no bootstrap stamp. DiskUpState reads a stamp of 0 as a
    // session restored and not granted in this run.
    m().session_id = ev.session_id;
    m().pre_state = m().state;
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " SessionId=" << m().session_id << " TransitTo DiskUpState";
    // transit destroys this state and constructs the next one before it returns. It must therefore
    // be the last thing done, with all that the next state reads already in the record.
    return transit<DiskUpState>();
  }
  sc::result react(const TransToDownStateEvent&) {
    // A disk restored as down counts its dead time-out from the load.
    m().hb_recv_timestamp = host().NowMs();
    m().pre_state = m().state;
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " hb_recv_timestamp" << m().hb_recv_timestamp
        << " TransitTo DiskDownState";
    return transit<DiskDownState>();
  }
  sc::result react(const TransToDeadStateEvent&) {
    m().pre_state = m().state;
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " TransitTo DiskDeadState";
    return transit<DiskDeadState>();
  }
};

// The only state that answers a heartbeat with success. DiskOutEvent has no reaction here, so an
// up disk cannot be declared dead without going through down first.
struct DiskUpState : DiskState<DiskUpState> {
  using reactions = mpl::list<sc::custom_reaction<HeartbeatEvent>,
                              sc::custom_reaction<BootstrapEvent>,
                              sc::custom_reaction<DiskDownEvent>>;

  explicit DiskUpState(my_context ctx) : DiskState(ctx) {
    m().Enter(DiskUp);
    // Starts the heartbeat clock afresh. The old value may date from before the disk went down,
    // and would make a disk that has just booted look long silent.
    m().hb_recv_timestamp = host().NowMs();
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Enter DiskUpState";
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Notify topo DiskUpEvent";
    host().AnnounceDiskEvent(static_cast<uint32_t>(m().disk_id), kTopoEventUp);
  }

  sc::result react(const HeartbeatEvent& ev) {
    const ::store::HeartbeatRequest& req = RequestOf(ev);
    ::store::HeartbeatAck* answer = AnswerOf(ev);
    Stamp(answer, m().disk_id);
    // The session ties the heartbeat to the boot that was granted it. On a mismatch neither the
    // capacity nor hb_recv_timestamp is touched, so a node with an old session cannot keep the
    // disk alive.
    if (req.session_id() == m().session_id) {
      // The node's own timestamp goes back unchanged; the master's clock is not mixed in.
      answer->set_send_timestamp(req.send_timestamp());
      answer->set_success(true);
      const ::store::ChunkDiskInfo& info = req.disk_info();
      if (host().TopologyLoaded() && info.total_size() != 0 && info.used_size() != 0) {
        // This report is in bytes, unlike the whole MiB that a bootstrap sends through the other
        // ReportCapacity.
        ReportDiskInfo report;
        report.total_size = info.total_size();
        report.avail_size = FreeBytes(m().disk_id, info.total_size(), info.used_size());
        report.total_meta_size = info.total_meta_size();
        // The metadata sizes are not tested for zero: a report with both at 0 yields 0 available
        // and no warning.
        report.avail_meta_size =
            FreeBytes(m().disk_id, info.total_meta_size(), info.used_meta_size());
        report.util = 0;
        report.disk_id = static_cast<uint32_t>(m().disk_id);
        host().ReportCapacity(report);
      }
      // From now on a bootstrap with a foreign stamp is refused instead of taken, since some node
      // has shown that it holds this session.
      session_heard_ = true;
      m().hb_recv_timestamp = host().NowMs();
      QN_LOG(debug) << " DiskId=" << m().disk_id << " React HeartbeatEvent"
                    << " m.hb_recv_timestamp=" << m().hb_recv_timestamp
                    << " total_size=" << info.total_size() << " used_size=" << info.used_size()
                    << " m.session_id=" << m().session_id << " response heartbeat ack success";
    } else {
      answer->set_success(false);
      answer->set_reason("SessionId not match");
      QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
          << " DiskId=" << m().disk_id << " React HeartbeatEvent"
          << " m.session_id=" << m().session_id << " req.session_id()=" << req.session_id()
          << " not match, response fail, from " << ev.context->peer();
    }
    // Comes last because it may free the context, and with it the request and the answer used
    // above.
    ev.context->ResponseAck();
    return discard_event();
  }

  sc::result react(const BootstrapEvent& ev) {
    const ::store::BootstrapRequest& req = RequestOf(ev.context, ev.index);
    // With the record's stamp at 0, the last test means that the request's stamp is not 0. For
    // example, a restored disk with session 7 that gets stamp 100 before any heartbeat is taken
    // through PersistingForUpState; after one heartbeat with session 7, the same request is
    // refused as a mismatch.
    if (m().bootstrap_timestamp == 0 && !session_heard_ &&
        req.bootstrap_stamp() != m().bootstrap_timestamp) {
      // Restored from the store with a session no heartbeat has carried: the
      // write that stored it may have gone unanswered, its node never told.
      // A node that boots holds no session: taken as any bootstrap, with a
      // new session.
      TakeBootstrap(machine(), ev);
      // TakeBootstrap has already replaced the stamp, so this line logs the new one, while
      // session_id is still the old session.
      QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
          << " DiskId=" << m().disk_id << " React BootstrapEvent In DiskUpState"
          << " session_id=" << m().session_id << " never heard, bootstrap_timestamp="
          << m().bootstrap_timestamp << " Transit PersistingForUpState";
      return transit<PersistingForUpState>();
    }
    ::store::BootstrapAck* answer = AnswerOf(ev.context, ev.index);
    // Done only after the case above, whose answer stays untouched until the write ends.
    Stamp(answer, m().disk_id);
    if (req.bootstrap_stamp() == m().bootstrap_timestamp) {
      // The same boot of the node asks again.
      m().hb_recv_timestamp = host().NowMs();
      // No write and no new session: the first answer may have been lost, and asking again must
      // lead to the same result.
      answer->set_session_id(m().session_id);
      answer->set_success(true);
      QN_LIMITED_LOG(host().RepeatedBootstrapLines(), info)
          << " DiskId=" << m().disk_id << " React BootstrapEvent"
          << " session_id=" << m().session_id << " response success";
    } else {
      // Another boot while the current session stands, such as stamp 200 against a stored 100. The
      // refusal does not refresh hb_recv_timestamp, and the node's retries are taken once the disk
      // has reached DiskDownState.
      answer->set_session_id(0);
      answer->set_success(false);
      answer->set_reason(kUpStampMismatch);
      QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
          << " DiskId=" << m().disk_id << " React BootstrapEvent"
          << " m.bootstrap_timestamp" << m().bootstrap_timestamp
          << " req.bootstrap_stamp=" << req.bootstrap_stamp() << " from " << ev.context->peer();
    }
    ev.context->ResponseAck();
    return discard_event();
  }

  sc::result react(const DiskDownEvent& ev) {
    // Guards against a late event: one raised for session 5 must not take down a disk that has
    // meanwhile booted into session 6.
    if (ev.session_id != m().session_id) {
      QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
          << " DiskId=" << m().disk_id << " React DiskDownEvent"
          << " m.session_id=" << m().session_id << " event.session_id=" << ev.session_id
          << " not match, discard event";
      return discard_event();
    }
    // Dropped before the write's outcome is known, because there is no way back:
    // PersistingForDownState leaves only on success, and only to down. The log line below
    // therefore shows session 0.
    m().session_id = 0;
    m().bootstrap_timestamp = 0;
    ClearBootstrap(m());
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React DiskDownEvent"
        << " m.session_id=" << m().session_id << " Transit PersistingForDownState";
    return transit<PersistingForDownState>();
  }

  // A heartbeat carried the session since the disk entered this state: its
  // node holds it.
  bool session_heard_ = false;
};

// A down disk returns through a bootstrap or goes on to dead through DiskOutEvent. Heartbeats are
// refused without refreshing hb_recv_timestamp, so they do not put off the dead time-out.
struct DiskDownState : DiskState<DiskDownState> {
  using reactions = mpl::list<sc::custom_reaction<BootstrapEvent>,
                              sc::custom_reaction<HeartbeatEvent>,
                              sc::custom_reaction<DiskOutEvent>>;

  // Does not reset hb_recv_timestamp: it still says when the disk was last heard, or when it was
  // loaded, and the time down counts from there.
  explicit DiskDownState(my_context ctx) : DiskState(ctx) {
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Enter DiskDownState";
    m().Enter(DiskDown);
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Notify topo DiskDownEvent";
    host().AnnounceDiskEvent(static_cast<uint32_t>(m().disk_id), kTopoEventDown);
  }

  sc::result react(const BootstrapEvent& ev) {
    TakeBootstrap(machine(), ev);
    const ::store::BootstrapRequest& req = RequestOf(ev.context, ev.index);
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " bootstrap_timestamp=" << m().bootstrap_timestamp
        << " m.bootstrap_context.index=" << ev.index << " m.state=" << m().state
        << " req.total_size=" << req.total_size() << " req.used_size=" << req.used_size()
        << " Transit PersistingForUpState";
    return transit<PersistingForUpState>();
  }
  sc::result react(const HeartbeatEvent& ev) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << " DiskId=" << m().disk_id << " React HeartbeatEvent in DiskDownState"
        << " discard event, from " << ev.context->peer();
    RefuseHeartbeat(m(), ev, "Disk In DiskDown State");
    return discard_event();
  }
  sc::result react(const DiskOutEvent&) {
    m().pre_state = m().state;
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React DiskOutEvent in DiskDownState"
        << " Transit PeristingForDeadState";
    return transit<PersistingForDeadState>();
  }
};

// Dead is not final: a bootstrap takes the disk up again by the same path as from down.
struct DiskDeadState : DiskState<DiskDeadState> {
  using reactions =
      mpl::list<sc::custom_reaction<BootstrapEvent>, sc::custom_reaction<HeartbeatEvent>>;

  explicit DiskDeadState(my_context ctx) : DiskState(ctx) {
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Enter DiskDeadState";
    m().Enter(DiskDead);
    // The dead event is announced only with a loaded topology, whereas the up and down states hand
    // theirs to the host without asking.
    if (host().TopologyLoaded()) {
      QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
          << " DiskId=" << m().disk_id << " Notify topo DiskOutEvent";
      host().AnnounceDiskEvent(static_cast<uint32_t>(m().disk_id), kTopoEventDead);
    }
  }

  sc::result react(const BootstrapEvent& ev) {
    // This also stores DiskDead as pre_state, which brings the disk back here, not to down, if the
    // write fails.
    TakeBootstrap(machine(), ev);
    const ::store::BootstrapRequest& req = RequestOf(ev.context, ev.index);
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React BootstrapEvent In DiskDeadState"
        << " bootstrap_timestamp=" << req.bootstrap_stamp() << " index=" << ev.index
        << " req.total_size=" << req.total_size() << " req.used_size=" << req.used_size()
        << " Transit PersistingForUpState";
    return transit<PersistingForUpState>();
  }
  sc::result react(const HeartbeatEvent& ev) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << " DiskId=" << m().disk_id << " React HeartbeatEvent In DiskDeadState"
        << " discard event, from " << ev.context->peer();
    RefuseHeartbeat(m(), ev, "Disk is In DeadState");
    return discard_event();
  }
};

// Holds at most one waiting bootstrap. A second one is refused, even from the same boot, because
// replacing the saved context would leave the first call without its answer.
struct PersistingForUpState : DiskState<PersistingForUpState> {
  using reactions = mpl::list<sc::custom_reaction<BootstrapEvent>,
                              sc::custom_reaction<HeartbeatEvent>,
                              sc::custom_reaction<PersistSuccessEvent>,
                              sc::custom_reaction<PersistFailEvent>>;

  explicit PersistingForUpState(my_context ctx) : DiskState(ctx) {
    m().Enter(PersistingForUp);
    // The address of the record's session goes along because taking a disk up gives it a new
    // session, the one PersistSuccessEvent later answers with. Writes for down and dead pass
    // nullptr. The view is changed before the disk is registered, so that the awaited write
    // carries the change.
    host().SetDiskState(m().disk_id, DiskUp, &m().session_id);
    host().RegistPersistingDisk(m().disk_id);
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Enter PersistingForUpState";
  }

  sc::result react(const BootstrapEvent& ev) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << " DiskId=" << m().disk_id << " React BootstrapEvent In PersistingForUPState"
        << " discard event, from " << ev.context->peer();
    RefuseBootstrap(m(), ev.context, ev.index, kInPersistingForUp);
    return discard_event();
  }
  sc::result react(const HeartbeatEvent& ev) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << " DiskId=" << m().disk_id << " React HeartbeatEvent In PersistingForUPState"
        << " discard event, from " << ev.context->peer();
    RefuseHeartbeat(m(), ev, kInPersistingForUp);
    return discard_event();
  }

  sc::result react(const PersistSuccessEvent&) {
    // Copied out and cleared before answering, so that the record never keeps a pointer to a
    // context that ResponseAck may have freed.
    BootstrapEventContext* context = m().bootstrap_context;
    const int32_t index = m().bootstrap_index;
    ClearBootstrap(m());
    // Null if FailWaitingBootstrap answered the node while the write was under way. The disk still
    // goes up, and the node learns its session by repeating the bootstrap with the same stamp.
    if (context != nullptr) {
      ::store::BootstrapAck* answer = AnswerOf(context, index);
      Stamp(answer, m().disk_id);
      answer->set_success(true);
      answer->set_session_id(m().session_id);
      context->ResponseAck();
    }
    // bootstrap_timestamp keeps this boot's stamp: a repeated bootstrap of
    // the same boot gets the same session.
    m().pre_state = m().state;
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React PersistSuccessEvent"
        << " session_id=" << m().session_id << " Transit DiskUpState";
    return transit<DiskUpState>();
  }

  sc::result react(const PersistFailEvent& ev) {
    BootstrapEventContext* context = m().bootstrap_context;
    const int32_t index = m().bootstrap_index;
    ClearBootstrap(m());
    if (context != nullptr) {
      // A write without an answer may hold the session: the node is not told
      // it was refused, only to boot again (it gets a new session then).
      RefuseBootstrap(m(), context, index, ev.unanswered ? kStoreDidNotAnswer : kPersistFailed);
    }
    m().session_id = 0;
    m().bootstrap_timestamp = 0;
    // The view goes back to the state the disk returns to: a later write must
    // never store up with a session its node never received. A disk that was
    // up with a session no node took returns down: its node is alive.
    const QNDiskState back = m().pre_state == DiskDead ? DiskDead : DiskDown;
    // Only the view is changed; the disk is not registered to wait for a write, so the machine
    // settles at once. The state to return to had to be worked out first, as the next line
    // overwrites pre_state.
    host().SetDiskState(m().disk_id, back, nullptr);
    m().pre_state = m().state;
    if (back == DiskDown) {
      QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
          << " DiskId=" << m().disk_id << " React PersistFailEvent"
          << " TransitTo DiskDownState";
      return transit<DiskDownState>();
    }
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React PersistFailEvent"
        << " TransitTo DiskDeadState";
    return transit<DiskDeadState>();
  }
};

// Once here, the disk can only end up down. Bootstraps are refused and not saved, so a node has to
// ask again after the write has succeeded.
struct PersistingForDownState : DiskState<PersistingForDownState> {
  using reactions = mpl::list<sc::custom_reaction<PersistSuccessEvent>,
                              sc::custom_reaction<PersistFailEvent>,
                              sc::custom_reaction<BootstrapEvent>,
                              sc::custom_reaction<HeartbeatEvent>>;

  explicit PersistingForDownState(my_context ctx) : DiskState(ctx) {
    m().Enter(PersistingForDown);
    host().SetDiskState(m().disk_id, DiskDown, nullptr);
    host().RegistPersistingDisk(m().disk_id);
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Enter PersistingForDownState";
  }

  sc::result react(const PersistSuccessEvent&) {
    m().pre_state = m().state;
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React PersistSuccessEvent"
        << " Transit DiskDownState";
    return transit<DiskDownState>();
  }
  sc::result react(const PersistFailEvent&) {
    // Registers for the next write and stays. The view still says down from the constructor, so
    // SetDiskState need not be repeated; giving up instead would leave the record and the store
    // disagreeing.
    host().RegistPersistingDisk(m().disk_id);
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React PersistFailEvent in PersistingForDownState"
        << " discard event";
    return discard_event();
  }
  sc::result react(const BootstrapEvent& ev) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << " DiskId=" << m().disk_id << " React BootstrapEvent In PersistingForDownState"
        << " discard event, from " << ev.context->peer();
    RefuseBootstrap(m(), ev.context, ev.index, kInPersistingForDown);
    return discard_event();
  }
  sc::result react(const HeartbeatEvent& ev) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << " DiskId=" << m().disk_id << " React HeartbeatEvent"
        << " discard event, from " << ev.context->peer();
    RefuseHeartbeat(m(), ev, kInPersistingForDown);
    return discard_event();
  }
};

// Works as the way down does: no fallback, and a bootstrap that arrives now cannot stop the move
// to dead. The node is refused and can boot again from DiskDeadState.
struct PersistingForDeadState : DiskState<PersistingForDeadState> {
  using reactions = mpl::list<sc::custom_reaction<PersistSuccessEvent>,
                              sc::custom_reaction<PersistFailEvent>,
                              sc::custom_reaction<BootstrapEvent>,
                              sc::custom_reaction<HeartbeatEvent>>;

  explicit PersistingForDeadState(my_context ctx) : DiskState(ctx) {
    m().Enter(PersistingForDead);
    host().SetDiskState(m().disk_id, DiskDead, nullptr);
    host().RegistPersistingDisk(m().disk_id);
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " Enter PersistingForDeadState";
  }

  sc::result react(const PersistSuccessEvent&) {
    m().pre_state = m().state;
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React PersisSuccessEvent In PersistingForDeadState"
        << " Transit DiskDeadState";
    return transit<DiskDeadState>();
  }
  sc::result react(const PersistFailEvent&) {
    // Retried for as long as the store refuses, with the view left at dead.
    host().RegistPersistingDisk(m().disk_id);
    QN_LIMITED_LOG(QN_DISK_LINE_LIMIT, info)
        << " DiskId=" << m().disk_id << " React PersisFailEvent In PersistingForDeadState"
        << " RegistForPersistingDisk again discard event";
    return discard_event();
  }
  sc::result react(const BootstrapEvent& ev) {
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << " DiskId=" << m().disk_id << " React BootstrapEvent In PersistingForDeadState"
        << " discard event, from " << ev.context->peer();
    RefuseBootstrap(m(), ev.context, ev.index, kInPersistingForDead);
    return discard_event();
  }
  sc::result react(const HeartbeatEvent& ev) {
    RefuseHeartbeat(m(), ev, kInPersistingForDead);
    return discard_event();
  }
};

// Answers a saved bootstrap early, from outside the reactions. The state does not change and the
// write goes on, its outcome then finding no context to answer. With nothing waiting it does
// nothing, so a second call is harmless.
void FailWaitingBootstrap(DiskMachineRecord& m, const char* reason) {
  BootstrapEventContext* context = m.bootstrap_context;
  if (context == nullptr) return;
  // Read before ClearBootstrap, which sets it to -1.
  const int32_t index = m.bootstrap_index;
  ClearBootstrap(m);
  RefuseBootstrap(m, context, index, reason);
}

QNDiskStateMachine::~QNDiskStateMachine() = default;

// initiate() constructs the initial state, so it is compiled here, where the states are complete
// types. Until it has run, the machine has no state to react with; a second call would drop the
// current state and begin again.
void QNDiskStateMachine::Start() { initiate(); }

}  // namespace dovex::orvo::store::qn

#undef QN_DISK_LINE_LIMIT
