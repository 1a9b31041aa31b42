// The placement's random source: a seed fixes every draw, and a shuffle
// gives every order alike.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "store/master/quarnel/placement/placement_random.h"

namespace dovex::orvo::store::qn::testing {
namespace {

std::vector<uint32_t> FirstDraws(uint64_t seed, size_t n) {
  PlacementRandom random(seed);
  std::vector<uint32_t> draws(n);
  for (uint32_t& draw : draws) draw = random.Draw();
  return draws;
}

TEST(PlacementRandomTest, ASeedFixesEveryDrawAndNeighbouringSeedsShareNone) {
  EXPECT_EQ(FirstDraws(7, 1000), FirstDraws(7, 1000));
  for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{8}, ~uint64_t{0}}) {
    const std::vector<uint32_t> mine = FirstDraws(seed, 64);
    const std::vector<uint32_t> next = FirstDraws(seed + 1, 64);
    for (size_t i = 0; i < mine.size(); ++i) EXPECT_NE(mine[i], next[i]) << "seed " << seed << ", draw " << i;
  }
}

// 240,000 shuffles of four items: each of the 24 orders about 10,000 times.
// The chi-square bound is the 0.1% tail for 23 degrees of freedom; the seed
// is fixed, so the count never varies from run to run.
TEST(PlacementRandomTest, AShuffleGivesEveryOrderAlike) {
  PlacementRandom random(20261213);
  std::map<std::vector<int>, int> seen;
  constexpr int kShuffles = 240000;
  for (int i = 0; i < kShuffles; ++i) {
    std::vector<int> items{0, 1, 2, 3};
    random.Shuffle(&items);
    ++seen[items];
  }
  ASSERT_EQ(seen.size(), 24u);
  const double expected = kShuffles / 24.0;
  double chi_square = 0;
  for (const auto& [order, count] : seen) chi_square += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chi_square, 49.73);
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
