// The disk state machine alone: every (state, event) pair of its seven states
// and nine events, with the state it ends in and the answers it gives; the
// host is a recorder.
#include <google/protobuf/service.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel.pb.h"
#include "store/master/common/record_write.h"
#include "store/master/quarnel/disk/data_disk.h"
#include "store/master/quarnel/disk/disk_batch_context.h"
#include "store/master/quarnel/disk/disk_machine_host.h"
#include "store/master/quarnel/disk/disk_state_machine.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/topology/report_disk_info.h"
#include "disk_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr uint64_t kDisk = 7;
constexpr uint64_t kSession = 41;  // the up disk's session
constexpr uint64_t kStamp = 5;     // the bootstrap's stamp

// Records what the machine asks; the view is a map of disk states.
class RecordingHost : public DiskMachineHost {
 public:
  uint64_t NowMs() const override { return now_ms; }
  void SetDiskState(uint64_t disk_id, QNDiskState state, uint64_t* session_id) override {
    auto it = view.find(disk_id);
    if (it == view.end() || it->second != state || session_id != nullptr) {
      ++version;
      if (session_id != nullptr) *session_id = version;
    }
    view[disk_id] = state;
  }
  void RegistPersistingDisk(uint64_t disk_id) override { registered.push_back(disk_id); }
  bool TopologyLoaded() const override { return true; }
  void AnnounceDiskEvent(uint32_t disk_id, TopoEvent event) override {
    announced.emplace_back(disk_id, event);
  }
  void ReportCapacity(const ReportDiskInfo& report) override { reports.push_back(report); }
  void ReportCapacity(uint32_t, int capacity_mib, int available_mib) override {
    boot_reports.emplace_back(capacity_mib, available_mib);
  }
  bool DiskInTree(uint32_t) const override { return true; }
  void NoteStateChange() override { ++state_changes; }
  common::RatelimitState& RepeatedBootstrapLines() override { return repeated_boot_lines; }
  PeerLineLimits& LooseDiskLines() override { return loose_disk_lines; }

  PeerLineLimit repeated_boot_lines;
  PeerLineLimits loose_disk_lines;
  uint64_t now_ms = 100000;
  int state_changes = 0;
  uint64_t version = 100;
  std::map<uint64_t, QNDiskState> view;
  std::vector<uint64_t> registered;
  std::vector<std::pair<uint32_t, TopoEvent>> announced;
  std::vector<ReportDiskInfo> reports;
  std::vector<std::pair<int, int>> boot_reports;
};

// The answers the calls got: "ok" or the refusal's reason, in order.
using Answers = std::vector<std::string>;

// One heartbeat or bootstrap call of one request, whose answer lands in
// `answers`.
// A call the machine never answered (DiskInitState drops it) still owns its
// context.
struct HeartbeatCall {
  HeartbeatCall(uint64_t session, Answers* answers)
      : done([this, answers] {
          answered = true;
          answers->push_back(testing::AnswerText(ack.ack(0)));
        }) {
    auto* req = request.add_req();
    req->set_session_id(session);
    req->set_send_timestamp(12345);
    req->mutable_disk_info()->set_disk_id(kDisk);
    ack.add_ack();
    context = new HeartbeatEventContext(&request, &ack, &done, "127.0.0.9:1", nullptr);
  }
  ~HeartbeatCall() {
    if (!answered) delete context;
  }
  ::store::BatchHeartbeatRequest request;
  ::store::BatchHeartbeatAck ack;
  testing::RecordAnswer done;
  HeartbeatEventContext* context;
  bool answered = false;  // the answer deleted the context
};

struct BootstrapCall {
  BootstrapCall(uint64_t stamp, Answers* answers)
      : done([this, answers] {
          answered = true;
          answers->push_back(testing::AnswerText(ack.ack(0)));
        }) {
    auto* req = request.add_req();
    req->set_disk_id(kDisk);
    req->set_bootstrap_stamp(stamp);
    ack.add_ack();
    context = new BootstrapEventContext(&request, &ack, &done, "127.0.0.9:1", nullptr);
  }
  ~BootstrapCall() {
    if (!answered) delete context;
  }
  ::store::BatchBootstrapRequest request;
  ::store::BatchBootstrapAck ack;
  testing::RecordAnswer done;
  BootstrapEventContext* context;
  bool answered = false;  // the answer deleted the context
};

// A machine taken to one of its states by the events that reach it.
class MachineWorld {
 public:
  MachineWorld() : disk(kDisk, host, 12000, 600000) { disk.machine().Start(); }

  void Post(const sc::event_base& event) { disk.machine().process_event(event); }
  void Heartbeat(uint64_t session) {
    heartbeats_.push_back(std::make_unique<HeartbeatCall>(session, &answers));
    Post(HeartbeatEvent(heartbeats_.back()->context, 0));
  }
  void Bootstrap(uint64_t stamp) {
    bootstraps_.push_back(std::make_unique<BootstrapCall>(stamp, &answers));
    Post(BootstrapEvent(bootstraps_.back()->context, 0));
  }

  void Reach(QNDiskState state) {
    switch (state) {
      case DiskInit:
        break;
      case DiskUp:  // restored, its node beating with the session
        Post(TransToUpStateEvent(kSession));
        Heartbeat(kSession);
        break;
      case DiskDown:
        Post(TransToDownStateEvent());
        break;
      case DiskDead:
        Post(TransToDeadStateEvent());
        break;
      case PersistingForUp:
        Post(TransToDeadStateEvent());
        Bootstrap(kStamp);
        break;
      case PersistingForDown:
        Post(TransToUpStateEvent(kSession));
        Post(DiskDownEvent(kSession));
        break;
      case PersistingForDead:
        Post(TransToDownStateEvent());
        Post(DiskOutEvent());
        break;
    }
    answers.clear();
  }

  RecordingHost host;

 private:
  // The calls outlive the disk, which answers a waiting bootstrap when it goes.
  std::vector<std::unique_ptr<HeartbeatCall>> heartbeats_;
  std::vector<std::unique_ptr<BootstrapCall>> bootstraps_;

 public:
  Answers answers;
  DataDisk disk;
};

enum EventKind {
  kTransToUp,
  kTransToDown,
  kTransToDead,
  kHeartbeat,
  kBootstrap,
  kDiskDown,
  kDiskOut,
  kPersistSuccess,
  kPersistFail,
};

const char* const kEventNames[] = {"TransToUp", "TransToDown",   "TransToDead",
                                   "Heartbeat", "Bootstrap",     "DiskDown",
                                   "DiskOut",   "PersistSuccess", "PersistFail"};

void Apply(MachineWorld& world, EventKind event) {
  switch (event) {
    case kTransToUp:
      return world.Post(TransToUpStateEvent(kSession));
    case kTransToDown:
      return world.Post(TransToDownStateEvent());
    case kTransToDead:
      return world.Post(TransToDeadStateEvent());
    case kHeartbeat:
      return world.Heartbeat(kSession);
    case kBootstrap:
      return world.Bootstrap(kStamp);
    case kDiskDown:
      return world.Post(DiskDownEvent(kSession));
    case kDiskOut:
      return world.Post(DiskOutEvent());
    case kPersistSuccess:
      return world.Post(PersistSuccessEvent());
    case kPersistFail:
      return world.Post(PersistFailEvent());
  }
}

constexpr char kUpMismatch[] = "Disk already In DiskUp and bootstrap_stamp not match, try again";
constexpr char kPfu[] = "Disk already In PersistingForDiskUp, try again later";
constexpr char kPfDown[] = "Disk In Persisting For DiskDown State";
constexpr char kPfDead[] = "Disk is In PersistingForDeadState, try again later";
constexpr char kPersistFailed[] = "Persist into ETCD failed, try again later";

struct Cell {
  QNDiskState from;
  EventKind event;
  QNDiskState to;
  Answers answers;  // answers given while the event was processed
};

// Every pair; a pair without a reaction leaves the state and answers nothing.
// A heartbeat carries the up disk's session, a bootstrap a stamp the up disk
// did not boot with; a bootstrap that takes a disk up is answered when the
// view write ends (the persist events of PersistingForUp answer it).
const Cell kTable[] = {
    {DiskInit, kTransToUp, DiskUp, {}},
    {DiskInit, kTransToDown, DiskDown, {}},
    {DiskInit, kTransToDead, DiskDead, {}},
    {DiskInit, kHeartbeat, DiskInit, {}},
    {DiskInit, kBootstrap, DiskInit, {}},
    {DiskInit, kDiskDown, DiskInit, {}},
    {DiskInit, kDiskOut, DiskInit, {}},
    {DiskInit, kPersistSuccess, DiskInit, {}},
    {DiskInit, kPersistFail, DiskInit, {}},

    {DiskUp, kTransToUp, DiskUp, {}},
    {DiskUp, kTransToDown, DiskUp, {}},
    {DiskUp, kTransToDead, DiskUp, {}},
    {DiskUp, kHeartbeat, DiskUp, {"ok"}},
    {DiskUp, kBootstrap, DiskUp, {kUpMismatch}},
    {DiskUp, kDiskDown, PersistingForDown, {}},
    {DiskUp, kDiskOut, DiskUp, {}},
    {DiskUp, kPersistSuccess, DiskUp, {}},
    {DiskUp, kPersistFail, DiskUp, {}},

    {DiskDown, kTransToUp, DiskDown, {}},
    {DiskDown, kTransToDown, DiskDown, {}},
    {DiskDown, kTransToDead, DiskDown, {}},
    {DiskDown, kHeartbeat, DiskDown, {"Disk In DiskDown State"}},
    {DiskDown, kBootstrap, PersistingForUp, {}},
    {DiskDown, kDiskDown, DiskDown, {}},
    {DiskDown, kDiskOut, PersistingForDead, {}},
    {DiskDown, kPersistSuccess, DiskDown, {}},
    {DiskDown, kPersistFail, DiskDown, {}},

    {DiskDead, kTransToUp, DiskDead, {}},
    {DiskDead, kTransToDown, DiskDead, {}},
    {DiskDead, kTransToDead, DiskDead, {}},
    {DiskDead, kHeartbeat, DiskDead, {"Disk is In DeadState"}},
    {DiskDead, kBootstrap, PersistingForUp, {}},
    {DiskDead, kDiskDown, DiskDead, {}},
    {DiskDead, kDiskOut, DiskDead, {}},
    {DiskDead, kPersistSuccess, DiskDead, {}},
    {DiskDead, kPersistFail, DiskDead, {}},

    {PersistingForUp, kTransToUp, PersistingForUp, {}},
    {PersistingForUp, kTransToDown, PersistingForUp, {}},
    {PersistingForUp, kTransToDead, PersistingForUp, {}},
    {PersistingForUp, kHeartbeat, PersistingForUp, {kPfu}},
    {PersistingForUp, kBootstrap, PersistingForUp, {kPfu}},
    {PersistingForUp, kDiskDown, PersistingForUp, {}},
    {PersistingForUp, kDiskOut, PersistingForUp, {}},
    {PersistingForUp, kPersistSuccess, DiskUp, {"ok"}},
    {PersistingForUp, kPersistFail, DiskDead, {kPersistFailed}},

    {PersistingForDown, kTransToUp, PersistingForDown, {}},
    {PersistingForDown, kTransToDown, PersistingForDown, {}},
    {PersistingForDown, kTransToDead, PersistingForDown, {}},
    {PersistingForDown, kHeartbeat, PersistingForDown, {kPfDown}},
    {PersistingForDown, kBootstrap, PersistingForDown, {kPfDown}},
    {PersistingForDown, kDiskDown, PersistingForDown, {}},
    {PersistingForDown, kDiskOut, PersistingForDown, {}},
    {PersistingForDown, kPersistSuccess, DiskDown, {}},
    {PersistingForDown, kPersistFail, PersistingForDown, {}},

    {PersistingForDead, kTransToUp, PersistingForDead, {}},
    {PersistingForDead, kTransToDown, PersistingForDead, {}},
    {PersistingForDead, kTransToDead, PersistingForDead, {}},
    {PersistingForDead, kHeartbeat, PersistingForDead, {kPfDead}},
    {PersistingForDead, kBootstrap, PersistingForDead, {kPfDead}},
    {PersistingForDead, kDiskDown, PersistingForDead, {}},
    {PersistingForDead, kDiskOut, PersistingForDead, {}},
    {PersistingForDead, kPersistSuccess, DiskDead, {}},
    {PersistingForDead, kPersistFail, PersistingForDead, {}},
};

TEST(DiskStateMachineTest, EveryStateAndEvent) {
  static_assert(std::size(kTable) == 7 * 9);
  for (const Cell& cell : kTable) {
    MachineWorld world;
    world.Reach(cell.from);
    ASSERT_EQ(world.disk.state(), cell.from) << ConvertDiskState(cell.from);
    Apply(world, cell.event);
    const std::string where =
        ConvertDiskState(cell.from) + " + " + kEventNames[cell.event];
    EXPECT_EQ(world.disk.state(), cell.to) << where;
    EXPECT_EQ(world.answers, cell.answers) << where;
  }
}

TEST(DiskStateMachineTest, AFailedWriteForUpPutsTheViewBack) {
  // From down, from dead, and from up restored with a session no heartbeat
  // carried (a node that boots has none: its bootstrap is taken, with a new
  // session): the view returns to down or dead (a later write must not store
  // up with a session the node never got), the waiting bootstrap learns
  // session 0 and whether the write may have landed, and the topology hears
  // the state again.
  for (const bool unanswered : {false, true}) {
    for (QNDiskState from : {DiskDown, DiskDead, DiskUp}) {
      const std::string where =
          ConvertDiskState(from) + (unanswered ? ", unanswered" : ", refused");
      MachineWorld world;
      if (from == DiskUp) {
        world.Post(TransToUpStateEvent(kSession));
      } else {
        world.Reach(from);
      }
      world.host.view[kDisk] = from;
      world.Bootstrap(kStamp);
      ASSERT_EQ(world.disk.state(), PersistingForUp) << where;
      ASSERT_EQ(world.host.view[kDisk], DiskUp);
      EXPECT_NE(world.disk.session_id(), 0u);
      EXPECT_NE(world.disk.session_id(), kSession);
      world.host.announced.clear();
      world.Post(PersistFailEvent(unanswered));
      const QNDiskState back = from == DiskDead ? DiskDead : DiskDown;
      EXPECT_EQ(world.disk.state(), back) << where;
      EXPECT_EQ(world.host.view[kDisk], back) << where;
      EXPECT_EQ(world.disk.session_id(), 0u);
      EXPECT_EQ(world.disk.record().bootstrap_timestamp, 0u);
      EXPECT_EQ(world.answers, Answers{unanswered ? kStoreDidNotAnswer : kPersistFailed})
          << where;
      const TopoEvent announced = back == DiskDown ? kTopoEventDown : kTopoEventDead;
      EXPECT_EQ(world.host.announced,
                (std::vector<std::pair<uint32_t, TopoEvent>>{{kDisk, announced}}))
          << where;
    }
  }
}

TEST(DiskStateMachineTest, UpDiskAnswersItsOwnSessionAndBoot) {
  MachineWorld world;
  world.Post(TransToDeadStateEvent());
  world.Bootstrap(kStamp);
  world.Post(PersistSuccessEvent());
  const uint64_t session = world.disk.session_id();
  ASSERT_EQ(world.answers, Answers{"ok"});
  world.answers.clear();
  const size_t writes = world.host.registered.size();

  // The same boot asks again: the same session, no new view write.
  world.host.now_ms += 50;
  world.Bootstrap(kStamp);
  EXPECT_EQ(world.answers, Answers{"ok"});
  EXPECT_EQ(world.disk.session_id(), session);
  EXPECT_EQ(world.disk.hb_recv_timestamp(), world.host.now_ms);
  EXPECT_EQ(world.host.registered.size(), writes);

  // A stale session is refused and does not count as a sign of life; the
  // right one does, and reports no capacity while the sizes are 0.
  world.host.now_ms += 50;
  world.Heartbeat(session + 1);
  EXPECT_EQ(world.disk.hb_recv_timestamp(), world.host.now_ms - 50);
  world.Heartbeat(session);
  EXPECT_EQ(world.disk.hb_recv_timestamp(), world.host.now_ms);
  EXPECT_EQ(world.answers, (Answers{"ok", "SessionId not match", "ok"}));
  EXPECT_TRUE(world.host.reports.empty());

  // A time-out raised for an older session changes nothing.
  world.Post(DiskDownEvent(session - 1));
  EXPECT_EQ(world.disk.state(), DiskUp);
  world.Post(DiskDownEvent(session));
  EXPECT_EQ(world.disk.state(), PersistingForDown);
  EXPECT_EQ(world.disk.session_id(), 0u);
  EXPECT_EQ(world.host.view[kDisk], DiskDown);
}

TEST(DiskStateMachineTest, CapacityReportsInWholeMiB) {
  MachineWorld world;
  world.Reach(DiskDown);
  BootstrapCall boot(kStamp, &world.answers);
  boot.request.mutable_req(0)->set_total_size((5ull << 30) + 1);
  boot.request.mutable_req(0)->set_used_size(1ull << 30);
  world.Post(BootstrapEvent(boot.context, 0));
  EXPECT_EQ(world.host.boot_reports, (std::vector<std::pair<int, int>>{{5120, 4096}}));
  world.Post(PersistSuccessEvent());

  // A used size above the total counts as a full disk, not as a huge free one.
  HeartbeatCall beat(world.disk.session_id(), &world.answers);
  auto* info = beat.request.mutable_req(0)->mutable_disk_info();
  info->set_total_size(1000);
  info->set_used_size(4000);
  info->set_total_meta_size(10);
  info->set_used_meta_size(4);
  world.Post(HeartbeatEvent(beat.context, 0));
  ASSERT_EQ(world.host.reports.size(), 1u);
  EXPECT_EQ(world.host.reports[0].total_size, 1000u);
  EXPECT_EQ(world.host.reports[0].avail_size, 0u);
  EXPECT_EQ(world.host.reports[0].avail_meta_size, 6u);
  EXPECT_EQ(world.answers, (Answers{"ok", "ok"}));
}

TEST(DiskStateMachineTest, RemovingADiskAnswersItsWaitingBootstrap) {
  Answers answers;
  BootstrapCall boot(kStamp, &answers);
  {
    RecordingHost host;
    DataDisk disk(kDisk, host, 12000, 600000);
    disk.machine().Start();
    disk.machine().process_event(TransToDeadStateEvent());
    disk.machine().process_event(BootstrapEvent(boot.context, 0));
    ASSERT_TRUE(disk.bootstrap_waiting());
  }
  EXPECT_EQ(answers, Answers{"Disk removed from DiskView, try again later"});
  EXPECT_EQ(boot.ack.ack(0).session_id(), 0u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
