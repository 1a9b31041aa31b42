#include "store/master/quarnel/env/peer_lanes.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::store::qn {
namespace {

// A call: its peer and its number among that peer's calls.
struct Call {
  PeerAddress peer;
  int n;
  bool operator==(const Call& o) const { return peer == o.peer && n == o.n; }
};
using Lanes = PeerLanes<Call>;

constexpr PeerAddress kA = 0x7f000002;
constexpr PeerAddress kB = 0x7f000003;
constexpr PeerAddress kC = 0x7f000004;

// What one admission should do: the call admitted or not, and the calls
// that gave way to it.
struct Step {
  PeerAddress peer;
  size_t bytes;
  bool admitted;
  std::vector<Call> displaced;
};

TEST(PeerLanesTest, PastABoundTheHeaviestHolderGivesWayToALighterPeer) {
  struct Case {
    const char* name;
    Lanes::Bounds bounds;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one peer alone takes all the room, then is refused",
       {3, 1000},
       {{kA, 1, true, {}}, {kA, 1, true, {}}, {kA, 1, true, {}}, {kA, 1, false, {}}}},
      {"a peer holding nothing gets in; the heaviest's newest call gives way",
       {4, 1000},
       {{kA, 1, true, {}},
        {kA, 1, true, {}},
        {kA, 1, true, {}},
        {kB, 1, true, {}},
        {kC, 1, true, {{kA, 3}}},
        {kC, 1, false, {}},  // as much as A and B would be: no swap
        {kA, 1, false, {}}}},
      {"by bytes: the heaviest holder's newest calls give way while it holds more",
       {100, 1000},
       {{kA, 100, true, {}},
        {kA, 100, true, {}},
        {kA, 100, true, {}},
        {kA, 100, true, {}},
        {kA, 100, true, {}},
        {kB, 300, true, {}},  // 800 held
        {kC, 350, true, {{kA, 5}, {kA, 4}}},
        {kB, 500, false, {}},   // C, the heaviest, holds less than B would
        {kB, 60, false, {}}}},  // likewise, by 10 bytes
      {"a call alone gets in whatever it holds, and the next gives way to nobody lighter",
       {100, 1000},
       {{kA, 5000, true, {}}, {kA, 1, false, {}}, {kB, 1, true, {{kA, 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    std::map<PeerAddress, int> sent;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      std::vector<Call> displaced;
      EXPECT_EQ(lanes.Admit(step.peer, Call{step.peer, ++sent[step.peer]}, step.bytes, c.bounds, &displaced),
                step.admitted)
          << "step " << i;
      EXPECT_EQ(displaced, step.displaced) << "step " << i;
    }
  }
}

TEST(PeerLanesTest, PeersAreServedInTurnEachInItsOrderWithSlicesTakingATurn) {
  Lanes lanes;
  std::vector<Call> displaced;
  const Lanes::Bounds bounds{100, 1000};
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(lanes.Admit(kA, Call{kA, n}, 0, bounds, &displaced));
  lanes.AddSlice(Call{0, 1});
  ASSERT_TRUE(lanes.Admit(kB, Call{kB, 1}, 0, bounds, &displaced));
  lanes.AddSlice(Call{0, 2});
  EXPECT_EQ(lanes.calls(), 6u);
  EXPECT_EQ(lanes.peers(), 2u);

  std::vector<Call> served;
  served.push_back(lanes.Next().item);  // A1
  // Put back (the worker was full): it comes first again.
  Lanes::Taken second = lanes.Next();
  EXPECT_TRUE(second.slice);
  lanes.PutBack(std::move(second));
  while (!lanes.empty()) served.push_back(lanes.Next().item);
  EXPECT_EQ(served, (std::vector<Call>{{kA, 1}, {0, 1}, {kB, 1}, {kA, 2}, {0, 2}, {kA, 3}}));
  EXPECT_EQ(lanes.calls(), 0u);
  EXPECT_EQ(lanes.peers(), 0u);
  EXPECT_TRUE(displaced.empty());
}

// Peers loaded alike: four senders, each going round its own quarter of the
// peers at a pace drawn with a fixed seed, while the calls are served in
// turn. Past the bound of calls nearly nothing gives way, and a light peer
// sending now and then still gets every call in.
TEST(PeerLanesTest, PeersLoadedAlikeSeldomGiveWayAndALightOneStillGetsIn) {
  constexpr int kSenders = 4;
  constexpr PeerAddress kLight = 0x0b000001;
  for (const size_t peers : {size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(peers);
    std::mt19937 random(53);
    const Lanes::Bounds bounds{peers * 8, size_t{1} << 30};
    Lanes lanes;
    size_t sent[kSenders] = {};
    size_t admitted = 0;
    size_t gave_way = 0;
    bool full = false;
    for (int step = 0; step < 200000; ++step) {
      full = full || lanes.calls() == bounds.calls;
      if (random() % 4 == 0) {
        if (!lanes.empty()) lanes.Next();
        continue;
      }
      std::vector<Call> displaced;
      if (step % (peers * 16) == 0) {  // a sixteenth of a loaded peer's pace
        EXPECT_TRUE(lanes.Admit(kLight, Call{kLight, step}, 0, bounds, &displaced)) << "step " << step;
      } else {
        const size_t s = random() % kSenders;
        const PeerAddress peer = kA + PeerAddress((sent[s] * kSenders + s) % peers);
        if (!lanes.Admit(peer, Call{peer, step}, 0, bounds, &displaced)) continue;
        ++sent[s];
        ++admitted;
      }
      gave_way += displaced.size();
    }
    EXPECT_TRUE(full);
    EXPECT_LT(gave_way * 20, admitted) << gave_way << " of " << admitted << " gave way";
  }
}

// Random admissions, services and calls put back from peers sending at
// different rates: every call comes out exactly once (served, given way or
// refused), each peer's served in its order, the calls within the bound, a
// call from a peer holding nothing refused only when no peer holds two, no
// call shut out at the door that Admit would take, and the heaviest told is
// always one holding the most calls.
TEST(PeerLanesTest, EveryCallComesOutOnceAndTheBoundHoldsUnderRandomLoad) {
  std::mt19937 random(45);
  const Lanes::Bounds bounds{64, 1 << 20};
  const PeerAddress peers[] = {kA, kB, kC, kC + 1, kC + 2};
  const int weights[] = {50, 25, 15, 7, 3};  // how often each sends
  std::discrete_distribution<int> sender(std::begin(weights), std::end(weights));
  Lanes lanes;
  std::map<PeerAddress, int> sent;
  std::map<PeerAddress, int> last_served;
  std::map<PeerAddress, std::vector<int>> waiting;  // the calls each peer has in, in order
  int out = 0;
  int total = 0;
  size_t gave_way_in_all = 0;
  size_t shut_out = 0;
  for (int step = 0; step < 200000; ++step) {
    lanes.PublishDoor(bounds.calls);
    if (random() % 3 != 0) {
      const PeerAddress peer = peers[sender(random)];
      const int n = ++sent[peer];
      ++total;
      size_t heaviest = 0;
      for (const auto& [p, calls] : waiting) heaviest = std::max(heaviest, calls.size());
      const bool held_nothing = waiting[peer].empty();
      std::vector<Call> displaced;
      const bool shut = lanes.ShutOut(peer);
      const bool admitted = lanes.Admit(peer, Call{peer, n}, 100, bounds, &displaced);
      if (shut) {
        ASSERT_FALSE(admitted) << "step " << step;
        ++shut_out;
      }
      if (held_nothing && heaviest >= 2) {
        ASSERT_TRUE(admitted) << "step " << step;
      }
      gave_way_in_all += displaced.size();
      for (const Call& gave_way : displaced) {
        // The newest of a peer that held more.
        ASSERT_FALSE(waiting[gave_way.peer].empty());
        ASSERT_EQ(waiting[gave_way.peer].back(), gave_way.n);
        waiting[gave_way.peer].pop_back();
        ++out;
      }
      if (admitted) {
        waiting[peer].push_back(n);
      } else {
        ++out;
      }
    } else if (!lanes.empty()) {
      Lanes::Taken taken = lanes.Next();
      const Call served = taken.item;
      ASSERT_FALSE(waiting[served.peer].empty());
      ASSERT_EQ(waiting[served.peer].front(), served.n);
      if (random() % 4 == 0) {  // the worker was full: it comes first again
        lanes.PutBack(std::move(taken));
      } else {
        ASSERT_GT(served.n, last_served[served.peer]);
        last_served[served.peer] = served.n;
        waiting[served.peer].erase(waiting[served.peer].begin());
        ++out;
      }
    }
    ASSERT_LE(lanes.calls(), bounds.calls);
    ASSERT_EQ(lanes.bytes(), lanes.calls() * 100);
    size_t most = 0;
    for (const auto& [p, calls] : waiting) most = std::max(most, calls.size());
    PeerAddress heaviest = 0;
    ASSERT_EQ(lanes.Heaviest(&heaviest), most > 0) << "step " << step;
    if (most > 0) {
      ASSERT_EQ(waiting[heaviest].size(), most) << "step " << step;
    }
  }
  const std::vector<Call> left = lanes.TakeAll();
  EXPECT_EQ(out + int(left.size()), total);
  EXPECT_GT(gave_way_in_all, 1000u);  // the bound was reached, and often
  EXPECT_GT(shut_out, 1000u);
  EXPECT_EQ(lanes.calls(), 0u);
  EXPECT_EQ(lanes.bytes(), 0u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
