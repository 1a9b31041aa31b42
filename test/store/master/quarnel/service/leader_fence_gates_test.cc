// What a master does once its leader fence no longer holds (it led, and its
// lease's deadline has passed by its own clock): nothing. Queued tasks are
// refused when their turn comes, timer events are dropped, and the master
// service refuses every call with "quarnel is not leader". And having
// dropped work, it never leads again: it ends itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/error_code.h"
#include "inline_update_runner.h"
#include "manual_timer.h"
#include "loopback_server.h"
#include "rpc/controller.h"
#include "store/master/common/leader_fence.h"
#include "store/master/quarnel/election/process_end.h"
#include "store/master/quarnel/election/quarnel_election.h"
#include "store/master/quarnel/service/quarnel_impl.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "sync_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using dovex::orvo::testing::InlineUpdateRunner;
using dovex::orvo::testing::Latch;
using dovex::orvo::testing::ManualTimer;
using std::chrono::milliseconds;
using Refusal = QuarnelUpdate::Refusal;

constexpr int64_t kTtl = 6;  // the fence closes 5.7 s after the lease's request

// A leader whose fence runs on a manual clock; its lease was granted now.
struct Leader {
  Leader() {
    fence.LeaseValidFrom(timer.Now(), kTtl);
    fence.Lead("/qn/leader/694d7a1b2c3d", 7);
  }
  LeaderFence fence{[this] { return timer.Now(); }};  // asked only once both exist
  ManualTimer timer{&fence};
};

TEST(LeaderFenceGatesTest, TasksAndTimerEventsRunOnlyBeforeTheDeadline) {
  Leader leader;
  InlineUpdateRunner runner(&leader.fence);
  std::vector<std::string> ran;
  std::vector<Refusal> told;
  const auto submit = [&](const std::string& name) {
    runner.Submit([&ran, name] { ran.push_back(name); },
                  [&told](Refusal why) { told.push_back(why); });
  };
  leader.timer.AddEventAfter(5699, [&] { submit("task of the event at 5.699 s"); });
  leader.timer.AddEventAfter(5700, [&] { ran.push_back("event at 5.7 s"); });
  submit("task at 0 s");

  leader.timer.Advance(milliseconds(6000));
  EXPECT_EQ(ran, (std::vector<std::string>{"task at 0 s", "task of the event at 5.699 s"}));
  EXPECT_TRUE(told.empty());

  submit("task at 6 s");
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_EQ(told, std::vector<Refusal>{Refusal::kNotLeader});
}

TEST(LeaderFenceGatesTest, AQueuedTaskWhoseTurnComesAfterTheDeadlineIsRefusedOnTheUpdateThread) {
  Leader leader;
  QuarnelUpdate update(&leader.fence);
  ASSERT_TRUE(update.Init());
  Latch holding, release, told;
  ASSERT_TRUE(update.Submit([&] {
    holding.Set();
    release.Wait();
  }));
  ASSERT_TRUE(holding.Wait());
  std::atomic<bool> ran{false};
  std::thread::id told_on;
  Refusal why = Refusal::kBusy;
  ASSERT_TRUE(update.Submit([&] { ran = true; }, [&](Refusal r) {
    why = r;
    told_on = std::this_thread::get_id();
    told.Set();
  }));
  // The master stood still past its deadline (as a stopped process does).
  leader.timer.Advance(milliseconds(5700));
  release.Set();
  ASSERT_TRUE(told.Wait());
  update.Stop();
  EXPECT_FALSE(ran);
  EXPECT_EQ(why, Refusal::kNotLeader);
  EXPECT_NE(told_on, std::this_thread::get_id());
}

TEST(LeaderFenceGatesTest, TheMasterServiceRefusesEveryCallOnceTheFenceDoesNotHold) {
  QuarnelElection::GetInstance().GenWWN();
  Leader leader;
  InlineUpdateRunner runner(&leader.fence);
  QuarnelServiceImpl service(runner, leader.fence);
  dovex::orvo::testing::LoopbackServer served({&service});
  ASSERT_TRUE(served.ok());
  ::store::QuarnelService_Stub stub(served.channel());

  for (const bool lapsed : {false, true}) {
    SCOPED_TRACE(lapsed ? "after the deadline" : "before the deadline");
    if (lapsed) leader.timer.Advance(milliseconds(5700));
    rpc::Controller info_cntl;
    ::store::ClusterInfoRequest info_request;
    ::store::ClusterInfoResponse info;
    stub.DealClusterInfoRequest(&info_cntl, &info_request, &info, nullptr);
    rpc::Controller agent_cntl;  // answered on the RPC thread itself
    ::store::QuarnelAgentRequest agent_request;
    ::store::QuarnelAgentResponse agent;
    stub.DealQuarnelAgentRequest(&agent_cntl, &agent_request, &agent, nullptr);
    for (const rpc::Controller* cntl : {&info_cntl, &agent_cntl}) {
      EXPECT_EQ(cntl->ErrorCode(), lapsed ? error::QN_ERR_QUARNEL_NOT_LEADER : 0);
      EXPECT_EQ(cntl->ErrorText(), lapsed ? "quarnel is not leader" : "");
    }
    EXPECT_EQ(info.wwn().empty(), lapsed);
  }
  EXPECT_EQ(runner.ran(), 1u);
}

// The death test's child: a leader stands still past its deadline, so that
// a timer event falls due and is dropped; then a keep-alive answer comes
// late, whose request left inside the lease, and would let the fence hold
// again. Exits 0 when the master goes on leading; otherwise the process's
// own end (process_end.h) must come.
[[noreturn]] void DropATimerEventThenAwaitTheEnd(bool serving) {
  if (serving) ServingBegins();
  Leader leader;
  QuarnelElection election(&EndThisInstance, &leader.fence);
  bool ran = false;
  leader.timer.AddEventAfter(5800, [&ran] { ran = true; });
  leader.timer.Advance(milliseconds(5800));
  leader.fence.LeaseValidFrom(leader.timer.Now() - milliseconds(800), kTtl);
  if (ran || leader.fence.Holds()) std::_Exit(0);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(1);
}

TEST(LeaderFenceGatesDeathTest, AMasterWhoseFenceDroppedWorkEndsThoughALateRenewalCame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A master still starting ends its start-up; a serving one is asked to
  // quit by a SIGTERM of its own, as when its keep-alive fails.
  EXPECT_EXIT(DropATimerEventThenAwaitTheEnd(false), ::testing::ExitedWithCode(kStartFailedStatus),
              "ends before it serves: its fence refused work");
  EXPECT_EXIT(DropATimerEventThenAwaitTheEnd(true), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace dovex::orvo::store::qn
