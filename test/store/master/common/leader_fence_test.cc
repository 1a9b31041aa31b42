#include "store/master/common/leader_fence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/coordinator/op.h"
#include "sync_test_support.h"

namespace dovex::orvo::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fence on a clock the test moves.
struct FenceOnAClock {
  LeaderFence::TimePoint now = LeaderFence::TimePoint() + std::chrono::hours(1);
  LeaderFence fence{[this] { return now; }};
};

TEST(LeaderFenceTest, HoldsUntilTheLeaseDeadlineCountedFromTheRequestOnlyOnceLeading) {
  FenceOnAClock f;
  const auto granted_at = f.now;
  f.fence.LeaseValidFrom(granted_at, 6);
  EXPECT_EQ(f.fence.deadline(), granted_at + seconds(6) - milliseconds(300));

  // A standby is not fenced, whatever its lease says.
  f.now += seconds(60);
  EXPECT_TRUE(f.fence.Holds());

  f.now = granted_at;
  f.fence.Lead("/qn/leader/694d7a1b2c3d", 41);
  EXPECT_TRUE(f.fence.leading());
  struct Step {
    const char* what;
    milliseconds at;        // after granted_at
    milliseconds renewal;   // a renewal whose request left then (-1: none)
    bool holds;
  };
  const Step steps[] = {
      {"inside the grant", milliseconds(5699), milliseconds(-1), true},
      // An answer arriving late counts from its request, not its arrival.
      {"past the grant's deadline, renewed by a request sent at 5 s", milliseconds(5800),
       milliseconds(5000), true},
      {"an older renewal moves nothing", milliseconds(10600), milliseconds(4000), true},
      {"at that renewal's deadline", milliseconds(10700), milliseconds(-1), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    f.now = granted_at + s.at;
    if (s.renewal.count() >= 0) f.fence.LeaseValidFrom(granted_at + s.renewal, 6);
    EXPECT_EQ(f.fence.Holds(), s.holds);
  }
}

// Work refused is work dropped: a timer chain that re-arms from its own
// firing ends there, a flag its completion would clear stays set. So a fence
// that refused once never holds again, whatever renewal comes late, and its
// first refusal (only) runs the hook by which the master ends itself.
TEST(LeaderFenceTest, AFenceThatRefusedOnceNeverHoldsAgainAndTellsItsHookOnce) {
  struct Case {
    const char* refusal;
    std::function<void(FenceOnAClock&)> refuse;
    bool deposed;
  };
  const Case cases[] = {
      {"asked past the deadline", [](FenceOnAClock& f) { EXPECT_FALSE(f.fence.Holds()); }, false},
      {"a write's attempt gated past the deadline",
       [](FenceOnAClock& f) { EXPECT_LE(f.fence.TimeLeft().count(), 0); }, false},
      {"the store found the election key gone", [](FenceOnAClock& f) { f.fence.Depose(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    FenceOnAClock f;
    int told = 0;
    f.fence.OnFirstRefusal([&told] { ++told; });
    const auto granted_at = f.now;
    f.fence.LeaseValidFrom(granted_at, 6);
    // Nothing refuses before this master leads.
    f.fence.Depose();
    f.now += seconds(7);
    EXPECT_TRUE(f.fence.Holds());
    EXPECT_EQ(told, 0);

    f.fence.Lead("/qn/leader/694d7a1b2c3d", 41);
    if (!c.deposed) f.now = granted_at + milliseconds(5700);  // the deadline
    else f.now = granted_at + seconds(1);                     // well inside it
    c.refuse(f);
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(f.fence.refused());
    EXPECT_EQ(f.fence.deposed(), c.deposed);

    // A keep-alive answer that comes late moves the deadline on: no matter.
    f.fence.LeaseValidFrom(f.now, 6);
    EXPECT_GT(f.fence.deadline(), f.now);
    EXPECT_FALSE(f.fence.Holds());
    EXPECT_LE(f.fence.TimeLeft().count(), 0);
    EXPECT_EQ(told, 1);
  }

  // Lost is lost, refused or not.
  FenceOnAClock f;
  f.fence.LeaseValidFrom(f.now, 6);
  f.fence.Lead("/qn/leader/1a", 17);
  f.fence.LeaseLost();
  f.fence.LeaseValidFrom(f.now, 6);
  EXPECT_FALSE(f.fence.Holds());
}

// A standby whose lease lapsed takes a new one: the fence counts from its
// grant and the loss is over. A leader keeps the lease it won with: a grant
// once leading changes nothing.
TEST(LeaderFenceTest, ANewLeaseEndsAStandbysLossButNotALeaders) {
  FenceOnAClock f;
  f.fence.LeaseGranted(f.now, 6);
  f.fence.LeaseLost();
  EXPECT_FALSE(f.fence.LeaseLive());
  f.now += seconds(10);
  f.fence.LeaseGranted(f.now, 6);
  EXPECT_TRUE(f.fence.LeaseLive());
  EXPECT_EQ(f.fence.deadline(), f.now + milliseconds(5700));

  f.fence.Lead("/qn/leader/1a", 17);
  EXPECT_TRUE(f.fence.Holds());
  f.fence.LeaseLost();
  f.fence.LeaseGranted(f.now, 6);
  EXPECT_FALSE(f.fence.LeaseLive());
  EXPECT_FALSE(f.fence.Holds());
}

// Removing a hook removes only that one, and returns only once a run of it
// that has begun is over: its owner may go afterwards.
TEST(LeaderFenceTest, RemovingAHookWaitsForItsRunAndLeavesALaterOne) {
  LeaderFence fence;
  const LeaderFence::HookId replaced = fence.OnFirstRefusal([] { ADD_FAILURE() << "replaced"; });
  testing::Latch running;
  testing::Latch release;
  std::atomic<bool> returned{false};
  const LeaderFence::HookId id = fence.OnFirstRefusal([&] {
    running.Set();
    release.Wait();
    returned = true;
  });
  fence.RemoveFirstRefusal(replaced);  // not the one installed: it stays
  fence.Lead("/qn/leader/1a", 17);     // no lease: the first question refuses
  std::thread asking([&] { EXPECT_FALSE(fence.Holds()); });
  ASSERT_TRUE(running.Wait());
  bool returned_when_removed = false;
  std::thread removing([&] {
    fence.RemoveFirstRefusal(id);
    returned_when_removed = returned.load();
  });
  release.Set();
  removing.join();
  asking.join();
  EXPECT_TRUE(returned_when_removed);
}

TEST(LeaderFenceTest, TheStoreCompareNamesTheWonKeyAndItsCreateRevision) {
  FenceOnAClock f;
  common::coordinator::Cmp cmp;
  EXPECT_FALSE(f.fence.StoreCompare(&cmp));
  f.fence.Lead("/qn/leader/1a", 17);
  f.fence.Lead("/qn/leader/2b", 99);  // once
  ASSERT_TRUE(f.fence.StoreCompare(&cmp));
  EXPECT_EQ(cmp.Key().string(), "/qn/leader/1a");
  EXPECT_EQ(cmp.get_target(), common::coordinator::Cmp::CREATE);
  EXPECT_EQ(cmp.get_result(), common::coordinator::Cmp::EQUAL);
  EXPECT_EQ(cmp.Item(), 17);
}

TEST(LeaderFenceTest, TheMarginIsFivePercentOfTheTtlAtMostHalfASecond) {
  EXPECT_EQ(LeaderFence::Margin(2), milliseconds(100));
  EXPECT_EQ(LeaderFence::Margin(6), milliseconds(300));
  EXPECT_EQ(LeaderFence::Margin(60), milliseconds(500));
}

}  // namespace
}  // namespace dovex::orvo::store
