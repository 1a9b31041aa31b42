// What the totals of HeldBytes count for connections that change what they
// hold from many threads at once: never less than they hold, at most two
// fold steps more for each one holding bytes (a step grows with what it
// holds), and nothing once they hold nothing; the bounds bite on those
// totals.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "rpc/detail/held_bytes.h"

namespace dovex::orvo::rpc::detail {
namespace {

constexpr int64_t kStep = HeldBytes::Holding::kFoldStep;

TEST(HeldBytesTest, TotalsCountEachConnectionAtWhatItHoldsUpToTwoStepsMoreAndNothingOnceItHoldsNothing) {
  HeldBytes held(HeldBytes::Bounds{});
  // Two connections of one peer, one of another. In each round eight
  // threads change them by seeded random amounts at once, undo it all, and
  // leave a known amount on some (none in every other round); the totals
  // are looked at once they are through.
  constexpr uint32_t kPeers[] = {0x7f000002, 0x7f000002, 0x7f000003};
  std::vector<std::unique_ptr<HeldBytes::Holding>> conns;
  for (uint32_t ip : kPeers) conns.push_back(std::make_unique<HeldBytes::Holding>(held, ip));
  constexpr int kThreads = 8;
  // What `exact` bytes held by one connection may count at most.
  const auto most = [](int64_t exact) { return exact + 2 * HeldBytes::Holding::StepFor(exact); };
  const auto expect_counted = [&](uint32_t ip, int64_t exact, int64_t at_most, int holders) {
    const auto peer = held.PeerOf(ip);
    EXPECT_GE(peer->bytes.load(), exact) << std::hex << ip;
    EXPECT_LE(peer->bytes.load(), at_most) << std::hex << ip;
    EXPECT_EQ(peer->holders.load(), holders) << std::hex << ip;
  };
  for (int round = 0; round < 50 && !HasFailure(); ++round) {
    // Per connection, by every thread: a few bytes, and in the third many
    // steps' worth, where its step has grown.
    const int64_t left[] = {0, round % 2 * 5, round % 2 * 300 * kStep};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, seed = round * kThreads + t] {
        std::mt19937 random(seed);
        std::vector<std::pair<size_t, int64_t>> changes;
        for (int i = 0; i < 200; ++i) {
          const size_t conn = random() % conns.size();
          const int64_t bytes = 1 + random() % (4 * kStep);
          conns[conn]->Change(bytes);
          changes.emplace_back(conn, bytes);
        }
        for (const auto& [conn, bytes] : changes) conns[conn]->Change(-bytes);
        for (size_t conn = 0; conn < conns.size(); ++conn) conns[conn]->Change(left[conn]);
      });
    }
    for (auto& thread : threads) thread.join();
    const bool holding = round % 2 == 1;
    const int64_t exact[] = {kThreads * left[0], kThreads * left[1], kThreads * left[2]};
    const auto counted = [&](int64_t bytes) { return bytes > 0 ? most(bytes) : 0; };
    expect_counted(kPeers[0], exact[0] + exact[1], counted(exact[0]) + counted(exact[1]), holding ? 1 : 0);
    expect_counted(kPeers[2], exact[2], counted(exact[2]), holding ? 1 : 0);
    EXPECT_GE(held.bytes(), exact[0] + exact[1] + exact[2]) << "round " << round;
    EXPECT_LE(held.bytes(), counted(exact[0]) + counted(exact[1]) + counted(exact[2])) << "round " << round;
    for (size_t conn = 0; conn < conns.size(); ++conn) conns[conn]->Change(-kThreads * left[conn]);
  }
  // A connection that goes while it holds bytes takes them out of the
  // totals.
  conns.back()->Change(kStep);
  conns.pop_back();
  expect_counted(kPeers[2], 0, 0, 0);
  EXPECT_EQ(held.bytes(), 0);
}

TEST(HeldBytesTest, PastABoundTheConnectionsHoldingTheirShareWaitAndOnesHoldingNothingNever) {
  constexpr int64_t kBound = 64 * kStep;
  constexpr bool kWithShare = true;
  HeldBytes held(HeldBytes::Bounds{0, kBound});
  HeldBytes::Holding heavy(held, 0x7f000002);
  HeldBytes::Holding light(held, 0x7f000002);
  HeldBytes::Holding idle(held, 0x7f000002);
  light.Change(100);
  heavy.Change(kBound - 100);  // the totals count more than it holds
  EXPECT_TRUE(heavy.MustWait(0, kWithShare));
  EXPECT_TRUE(heavy.WaitsForOthers(kWithShare));  // another holds bytes under the bound too
  EXPECT_FALSE(light.MustWait(0, kWithShare));    // far below its share, half of the bound
  EXPECT_TRUE(light.MustWait(0, !kWithShare));    // without a share it waits as soon as it holds anything
  EXPECT_FALSE(idle.MustWait(0, kWithShare));
  EXPECT_FALSE(idle.MustWait(0, !kWithShare));
  EXPECT_TRUE(idle.MustWait(kBound / 2, kWithShare));  // with what it is about to take
  // A read takes what brings it to its share, or a least room.
  EXPECT_EQ(light.Room(kBound, kWithShare), size_t(kBound / 2 - 100));
  EXPECT_EQ(light.Room(kBound, !kWithShare), size_t(HeldBytes::Holding::kLeastRoom));
  // What is held past the bound is its own alone: it waits for itself only.
  light.Change(-100);
  heavy.Change(200);
  EXPECT_TRUE(heavy.MustWait(0, kWithShare));
  EXPECT_FALSE(heavy.WaitsForOthers(kWithShare));
  heavy.Change(-(kBound + 100));
  EXPECT_FALSE(heavy.MustWait(kBound / 2, kWithShare));
}

TEST(HeldBytesTest, ReadsAndParsesTakingRoomAtOnceTakeWhatTheBoundHasLeftOnce) {
  constexpr int64_t kBound = 64 * kStep;
  constexpr int kTakers = 8;
  HeldBytes held(HeldBytes::Bounds{kBound, 0});
  // What one connection takes: a read asking for the whole bound, which
  // may have it or share it, the others taking a least room; or a parse of
  // half the bound, which only one has room for.
  using Take = int64_t (*)(HeldBytes::Holding&);
  const Take kTakes[] = {
      [](HeldBytes::Holding& conn) { return int64_t(conn.HoldRoom(size_t(kBound), /*with_share=*/false)); },
      [](HeldBytes::Holding& conn) { return conn.HoldIfRoom(kBound / 2, /*with_share=*/false) ? kBound / 2 : 0; },
  };
  for (Take take : kTakes) {
    // In each round, connections of as many peers take at once.
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
      std::vector<std::unique_ptr<HeldBytes::Holding>> conns;
      for (int i = 0; i < kTakers; ++i) conns.push_back(std::make_unique<HeldBytes::Holding>(held, 0x7f000010 + i));
      std::atomic<int> ready{0};
      std::atomic<int64_t> taken{0};
      std::vector<std::thread> threads;
      for (auto& conn : conns) {
        threads.emplace_back([&, conn = conn.get()] {
          ready.fetch_add(1);
          // On a machine with fewer cores than takers, the others run only
          // as this one gives way.
          while (ready.load() < kTakers) std::this_thread::yield();
          taken.fetch_add(take(*conn));
        });
      }
      for (auto& thread : threads) thread.join();
      EXPECT_LE(taken.load(), kBound + kTakers * HeldBytes::Holding::kLeastRoom) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::rpc::detail
