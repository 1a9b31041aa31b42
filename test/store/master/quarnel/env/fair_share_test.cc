#include "store/master/quarnel/env/fair_share.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace dovex::orvo::store::qn {
namespace {

constexpr size_t kOwn = 0;
constexpr size_t kOutside = 2;

// One thread serving the classes whose `busy` is set, each task of a class
// costing `cost_ns[class]`, for `picks` tasks: the thread time each class got.
std::array<uint64_t, kWorkClasses> Serve(FairShare& share, std::array<bool, kWorkClasses> busy,
                                         std::array<uint64_t, kWorkClasses> cost_ns, int picks) {
  std::array<uint64_t, kWorkClasses> got{};
  for (int i = 0; i < picks; ++i) {
    const auto next = share.Next(busy);
    if (!next) break;
    const size_t c = static_cast<size_t>(*next);
    got[c] += cost_ns[c];
    share.Charge(*next, cost_ns[c], busy);
  }
  return got;
}

TEST(FairShareTest, EveryClassWithWorkGetsItsWeightedShareWhateverItsTaskSizes) {
  struct Case {
    const char* name;
    std::array<bool, kWorkClasses> busy;
    std::array<uint64_t, kWorkClasses> cost_ns;
    std::array<double, kWorkClasses> share;  // of the thread's time
  };
  const Case cases[] = {
      {"all, equal tasks", {true, true, true}, {1000, 1000, 1000}, {4 / 9.0, 4 / 9.0, 1 / 9.0}},
      {"all, long outside tasks", {true, true, true}, {100, 50, 20000}, {4 / 9.0, 4 / 9.0, 1 / 9.0}},
      {"own and a flood", {true, false, true}, {3000, 0, 5}, {0.8, 0, 0.2}},
      {"liveness and a flood", {false, true, true}, {0, 200, 50000}, {0, 0.8, 0.2}},
      {"the flood alone", {false, false, true}, {0, 0, 5}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FairShare share;
    const auto got = Serve(share, c.busy, c.cost_ns, 200000);
    const double total = double(got[0]) + double(got[1]) + double(got[2]);
    for (size_t k = 0; k < kWorkClasses; ++k) EXPECT_NEAR(got[k] / total, c.share[k], 0.01) << k;
  }
}

TEST(FairShareTest, AClassBackFromIdleGoesNextButBanksNothing) {
  FairShare share;
  // A flood ran alone for a long while.
  Serve(share, {false, false, true}, {0, 0, 1000}, 10000);
  // A heartbeat comes: it goes ahead of the flood's next task.
  share.Wake(WorkClass::kLiveness);
  EXPECT_EQ(share.Next({false, true, true}), WorkClass::kLiveness);
  share.Charge(WorkClass::kLiveness, 100, {false, false, true});
  // Own work comes back after the same idle while: first, but then it only
  // gets its share, not the idle time the flood had alone.
  share.Wake(WorkClass::kOwn);
  const auto got = Serve(share, {true, false, true}, {1000, 0, 1000}, 1000);
  EXPECT_NEAR(double(got[kOwn]) / double(got[kOwn] + got[kOutside]), 0.8, 0.01);
  EXPECT_GT(got[kOutside], 0u);
}

TEST(FairShareTest, HeartbeatsThatComeOneAfterAnotherEachGoNext) {
  FairShare share;
  // Own work and a flood share the thread; heartbeats come one at a time,
  // each after the one before ran, with no other task in between: each
  // goes ahead of both, however little the others were charged since.
  Serve(share, {true, false, true}, {1000, 0, 1000}, 100);
  for (int beat = 0; beat < 5; ++beat) {
    share.Wake(WorkClass::kLiveness);
    ASSERT_EQ(share.Next({true, true, true}), WorkClass::kLiveness) << beat;
    share.Charge(WorkClass::kLiveness, 300, {true, false, true});
  }
}

TEST(FairShareTest, TiesGoToLivenessThenOwnWorkAndNothingWaitingPicksNothing) {
  FairShare share;
  EXPECT_EQ(share.Next({true, true, true}), WorkClass::kLiveness);
  EXPECT_EQ(share.Next({true, false, true}), WorkClass::kOwn);
  EXPECT_EQ(share.Next({false, false, true}), WorkClass::kOutside);
  EXPECT_FALSE(share.Next({false, false, false}));
  EXPECT_EQ(share.charged(WorkClass::kOwn), 0u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
