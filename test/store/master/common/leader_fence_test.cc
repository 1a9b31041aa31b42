#include "store/master/common/leader_fence.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/coordinator/op.h"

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
      {"at the grant's deadline", milliseconds(5700), milliseconds(-1), false},
      // An answer arriving late counts from its request, not its arrival.
      {"renewed by a request sent at 5 s", milliseconds(5800), milliseconds(5000), true},
      {"at that renewal's deadline", milliseconds(10700), milliseconds(-1), false},
      {"an older renewal moves nothing", milliseconds(10700), milliseconds(4000), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    f.now = granted_at + s.at;
    if (s.renewal.count() >= 0) f.fence.LeaseValidFrom(granted_at + s.renewal, 6);
    EXPECT_EQ(f.fence.Holds(), s.holds);
  }

  // Lost is lost: a renewal that comes after changes nothing.
  f.fence.LeaseValidFrom(f.now, 6);
  EXPECT_TRUE(f.fence.Holds());
  f.fence.LeaseLost();
  EXPECT_FALSE(f.fence.Holds());
  f.fence.LeaseValidFrom(f.now, 6);
  EXPECT_FALSE(f.fence.Holds());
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
