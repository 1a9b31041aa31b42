// The allocation arithmetic: which PG gives each id, when a PG counts as low
// and when a reserve write is due.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/master/quarnel/chunk_distribution_map/chunk_id_allocator.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr uint64_t kPool3 = uint64_t{3} << 56;

// A PG of pool 3 with index `index`, its next id and its remaining ids.
PGChunkIDSentry Sentry(uint32_t index, uint64_t next_id, int64_t remaining, uint32_t stride) {
  PGChunkIDSentry s;
  s.pg_id = MakePGId(3, index);
  s.next_id = next_id;
  s.reserved_end = next_id + static_cast<uint64_t>(remaining) * stride;
  return s;
}

struct Pool {
  uint32_t stride = 1;
  std::vector<PGChunkIDSentry> sentries;
  std::set<uint32_t> read_only = {};  // PG indexes not writable
  uint32_t cursor = 0;
  uint64_t avg_progress = 0;
};

struct Result {
  std::vector<uint64_t> ids;
  ChunkAllocPass pass;
  ChunkIdAllocator allocator{16384};
};

void Allocate(const Pool& pool, uint32_t count, Result* result,
         const ChunkAllocSettings& settings = ChunkAllocSettings()) {
  result->allocator.mutable_sentries() = pool.sentries;
  result->allocator.set_alloc_cursor(pool.cursor);
  result->allocator.set_avg_progress(pool.avg_progress);
  result->pass = result->allocator.Allocate(
      3, pool.stride, static_cast<uint32_t>(pool.sentries.size()),
      [&](uint32_t index) { return pool.read_only.count(index) == 0; }, count, settings,
      &result->ids);
}

TEST(ChunkIdAllocatorTest, IdsComeRoundRobinFromWritablePGs) {
  const struct {
    const char* name;
    Pool pool;
    uint32_t count;
    std::vector<uint64_t> ids;
    uint32_t cursor_after;
  } cases[] = {
      {"the PG's own residue, the pool in the top byte",
       {8, {Sentry(2, 2, 16384, 8)}}, 2, {kPool3 | 2, kPool3 | 10}, 0},
      {"one sentry gives ids",
       {4, {Sentry(0, 0, 100, 4)}}, 3, {kPool3 | 0, kPool3 | 4, kPool3 | 8}, 0},
      {"two PGs take turns",
       {2, {Sentry(0, 0, 100, 2), Sentry(1, 1, 100, 2)}}, 3, {kPool3 | 0, kPool3 | 1, kPool3 | 2}, 1},
      {"a read-only PG is passed over, every position is tried",
       {2, {Sentry(0, 0, 100, 2), Sentry(1, 1, 100, 2)}, {1}}, 2, {kPool3 | 0, kPool3 | 2}, 1},
      {"the cursor carries on where the last call stopped",
       {3, {Sentry(0, 0, 100, 3), Sentry(1, 1, 100, 3), Sentry(2, 2, 100, 3)}, {}, 2}, 2,
       {kPool3 | 2, kPool3 | 0}, 1},
      {"a request ends when no PG has ids left",
       {2, {Sentry(0, 0, 1, 2), Sentry(1, 1, 0, 2)}}, 5, {kPool3 | 0}, 1},
      {"every PG read-only: nothing", {2, {Sentry(0, 0, 9, 2)}, {0}}, 4, {}, 0},
  };
  for (const auto& c : cases) {
    Result result;
    Allocate(c.pool, c.count, &result);
    EXPECT_EQ(result.ids, c.ids) << c.name;
    EXPECT_EQ(result.allocator.alloc_cursor(), c.cursor_after) << c.name;
  }
}

// 200 PGs of which only a few are writable: the scan steps over the runs of
// read-only ones between them, across the ends of the positions' words and
// round the end of the pool, and a dry writable PG is still met (and marked).
TEST(ChunkIdAllocatorTest, RoundRobinStepsOverLongReadOnlyRuns) {
  const struct {
    const char* name;
    std::set<uint32_t> writable;
    std::set<uint32_t> dry;
    uint32_t cursor;
    uint32_t count;
    std::vector<uint32_t> givers;
    uint32_t cursor_after;
    size_t low;
  } cases[] = {
      {"two far apart, round the end", {1, 129}, {}, 5, 3, {129, 1, 129}, 130, 0},
      {"the last position and the first", {0, 199}, {}, 64, 3, {199, 0, 199}, 0, 0},
      {"a word's last bit and the next word's first", {63, 64}, {}, 0, 3, {63, 64, 63}, 64, 0},
      {"a dry one is passed and marked", {10, 70, 150}, {70}, 0, 3, {10, 150, 10}, 11, 1},
      {"all dry: one whole turn, the cursor back at its start", {10, 70}, {10, 70}, 33, 2, {}, 33, 2},
  };
  for (const auto& c : cases) {
    Pool pool{200, {}};
    for (uint32_t i = 0; i < 200; ++i) {
      pool.sentries.push_back(Sentry(i, i, c.dry.count(i) != 0 ? 0 : 9999, 200));
      if (c.writable.count(i) == 0) pool.read_only.insert(i);
    }
    pool.cursor = c.cursor;
    Result result;
    Allocate(pool, c.count, &result);
    std::vector<uint32_t> givers;
    for (const uint64_t id : result.ids) givers.push_back(static_cast<uint32_t>((id & 0xffffff) % 200));
    EXPECT_EQ(givers, c.givers) << c.name;
    EXPECT_EQ(result.allocator.alloc_cursor(), c.cursor_after) << c.name;
    EXPECT_EQ(result.pass.low_pgs.size(), c.low) << c.name;
  }
}

TEST(ChunkIdAllocatorTest, LowPGsAreMarkedAndStartAReserveWrite) {
  // Remaining 1 gives its id and is marked; remaining 0 is marked, gives none.
  {
    Result result;
    Allocate({2, {Sentry(0, 0, 1, 2), Sentry(1, 1, 0, 2)}}, 2, &result);
    EXPECT_EQ(result.ids, std::vector<uint64_t>{kPool3 | 0});
    EXPECT_TRUE(result.allocator.sentries()[0].need_reserve);
    EXPECT_TRUE(result.allocator.sentries()[1].need_reserve);
    EXPECT_EQ(result.pass.low_pgs.size(), 2u);
  }
  // 10 writable PGs, weight 2: more than 5 low PGs in one call start a write.
  for (const uint32_t low : {5u, 6u}) {
    Pool pool{10, {}};
    for (uint32_t i = 0; i < 10; ++i) pool.sentries.push_back(Sentry(i, i, i < low ? 1 : 9999, 10));
    Result result;
    Allocate(pool, 10, &result);
    EXPECT_EQ(result.pass.low_pgs.size(), low);
    EXPECT_EQ(result.pass.start_reserve, low == 6) << low;
    // While a write is in flight none starts.
    result.allocator.set_sentry_write_idle(false);
    std::vector<uint64_t> more;
    const ChunkAllocPass again = result.allocator.Allocate(
        3, 10, 10, [](uint32_t) { return true; }, 10, ChunkAllocSettings(), &more);
    EXPECT_FALSE(again.start_reserve);
  }
  // A weight of 0 counts as 1: one low PG of two is not more than 2.
  {
    ChunkAllocSettings settings;
    settings.chunk_reserv_weight = 0;
    settings.catch_up_weight = 0;
    Result result;
    Allocate({2, {Sentry(0, 0, 1, 2), Sentry(1, 1, 9999, 2)}, {}, 0, 1000}, 9, &result, settings);
    EXPECT_FALSE(result.pass.start_reserve);
    EXPECT_EQ(result.ids.size(), 9u);
  }
}

TEST(ChunkIdAllocatorTest, LaggingPGsGetACatchUpShare) {
  // PG 0 has advanced 100 strides, PG 1 none, and the pool's last average
  // was 200: more than 64 ahead of both, so the pool lags.
  Pool pool{2, {Sentry(0, 200, 9999, 2), Sentry(1, 1, 9999, 2)}, {}, 0, 200};
  // 7 ids: 1 catch-up id (ceil(7 / 10)), 6 round robin; the catch-up id comes
  // from the least advanced PG.
  Result result;
  Allocate(pool, 7, &result);
  ASSERT_EQ(result.ids.size(), 7u);
  EXPECT_EQ(result.ids.back(), kPool3 | 7);  // PG 1's fourth id
  // The average of this call: (100 + 0) / 2.
  EXPECT_EQ(result.allocator.avg_progress(), 50u);

  // A request of exactly qn_chunk_catchup_cnt (6) ids uses no catch-up.
  Result plain;
  Allocate(pool, 6, &plain);
  EXPECT_EQ(plain.ids.back(), kPool3 | 5);  // round robin ends on PG 1
}

TEST(ChunkIdAllocatorTest, ReserveSizesHaveAFloor) {
  const struct {
    int64_t configured;
    int64_t reserve;
    int64_t low_water;
  } cases[] = {{0, 32, 8}, {-5, 32, 8}, {31, 32, 8}, {33, 33, 8}, {16384, 16384, 4096}};
  for (const auto& c : cases) {
    ChunkIdAllocator allocator(c.configured);
    EXPECT_EQ(allocator.reserve_cnt(), c.reserve) << c.configured;
    EXPECT_EQ(allocator.reserve_low_water(), c.low_water) << c.configured;
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
