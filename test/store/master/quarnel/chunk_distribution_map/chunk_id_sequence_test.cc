// The order in which a pool's PGs give chunk ids, over a long fixed series of
// requests of every size, with PGs turning read-only and back, reserves that
// run dry, extensions that land or fail, and pools that lag and catch up:
// the ids and the cursor after each call are folded into one digest, recorded
// once. Any change to which PG gives which id, or when, changes it.
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "pool_world.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"
#include "store/pg_id.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::CDMapKey;
using store::qn::ChunkIdSentryKey;
using store::qn::MakePGId;

class Digest {
 public:
  void Add(uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
      hash_ ^= (value >> (8 * byte)) & 0xff;
      hash_ *= 0x100000001b3ull;
    }
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ull;  // FNV-1a
};

// Completes the oldest held write of `key`; false when none is held.
bool CompleteWrite(HeldStore& store, const std::string& key, bool ok) {
  const std::vector<std::string> pending = store.Pending();
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == key) return store.Complete(i, ok, "injected failure");
  }
  return false;
}

struct SeriesOutcome {
  uint64_t digest = 0;
  size_t ids = 0;
  int short_answers = 0;   // calls that got fewer ids than they asked for
  int extensions_ok = 0;   // reserve writes that landed
  int extensions_failed = 0;
  int turned = 0;          // PGs turned read-only or back
};

// 20 PGs on reserves of 32 ids, a pool that lags when a PG is 2 strides
// behind the average; every write held until the series completes it.
SeriesOutcome RunSeries(uint32_t seed, int steps) {
  SetOption("qn_chunk_reserve_cnt", "32");
  SetOption("qn_pg_need_catchup_cnt", "2");
  PoolWorld world;
  world.AddRoot(5);
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  EXPECT_EQ(call.result(), "add pool success");
  SetOption("qn_chunk_reserve_cnt", "16384");
  const uint32_t pg_count = world.pgs.GetCurAvailPGCnt(1);
  EXPECT_EQ(pg_count, 20u);

  static constexpr uint32_t kCounts[] = {1, 1, 1, 1, 2, 3, 5, 7, 9, 16, 33, 64};
  std::mt19937 rng(seed);
  world.store.Hold(true);
  SeriesOutcome outcome;
  Digest digest;
  std::set<uint64_t> seen;
  for (int step = 0; step < steps; ++step) {
    const uint32_t roll = rng() % 100;
    if (roll < 6) {
      const uint32_t index = rng() % pg_count;
      ::store::DBPGInfo& pg = world.pgs.PG(MakePGId(1, index));
      pg.set_pg_fsm_table(0, pg.pg_fsm_table(0) == 0 ? 1 : 0);
      world.maps.NotifyChangeWithPoolIDASync(1, nullptr, [](void*, bool ok) { EXPECT_TRUE(ok); });
      EXPECT_TRUE(CompleteWrite(world.store, CDMapKey(1), true));
      EXPECT_EQ((*world.maps.PoolMapForTest(1)->CurrentPGs())[index]->pg_fsm_table(0),
                pg.pg_fsm_table(0));
      ++outcome.turned;
    } else if (roll < 16) {
      const bool ok = rng() % 4 != 0;
      if (CompleteWrite(world.store, ChunkIdSentryKey(1), ok)) {
        ++(ok ? outcome.extensions_ok : outcome.extensions_failed);
      }
    } else {
      const uint32_t count = kCounts[rng() % (sizeof(kCounts) / sizeof(kCounts[0]))];
      std::vector<uint64_t> ids;
      EXPECT_TRUE(world.maps.AllocChunkID(1, count, &ids));
      for (const uint64_t id : ids) {
        EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id << " at step " << step;
        digest.Add(id);
      }
      if (ids.size() < count) ++outcome.short_answers;
      digest.Add(ids.size());
      digest.Add(world.maps.PoolMapForTest(1)->AllocCursorForTest());
      outcome.ids += ids.size();
    }
  }
  world.store.Hold(false);
  world.store.CompleteAll();
  SetOption("qn_pg_need_catchup_cnt", "64");
  outcome.digest = digest.value();
  return outcome;
}

TEST(ChunkIdSequenceTest, AFixedSeriesGivesTheRecordedIdsInTheRecordedOrder) {
  const struct {
    uint32_t seed;
    int steps;
    uint64_t digest;
  } cases[] = {
      {29, 3000, 12792144266653733576ull},
      {7, 3000, 14505902625379125866ull},
  };
  for (const auto& c : cases) {
    const SeriesOutcome outcome = RunSeries(c.seed, c.steps);
    EXPECT_EQ(outcome.digest, c.digest) << "seed " << c.seed;
    // The series reaches what it is meant to: dry PGs, refills that land and
    // that fail, PGs turning read-only and back.
    EXPECT_GT(outcome.short_answers, 10) << "seed " << c.seed;
    EXPECT_GT(outcome.extensions_ok, 5) << "seed " << c.seed;
    EXPECT_GT(outcome.extensions_failed, 2) << "seed " << c.seed;
    EXPECT_GT(outcome.turned, 50) << "seed " << c.seed;
    EXPECT_GT(outcome.ids, 10000u) << "seed " << c.seed;
  }
}

// Which PGs give ids follows the installed map at once: a PG turned
// read-only gives none from the next request on, and gives again once
// writable; the others keep their turns.
TEST(ChunkIdSequenceTest, ANewMapChangesWhichPGsGiveAtOnce) {
  PoolWorld world;
  world.AddRoot(2);  // 8 PGs
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  const uint32_t stride = world.maps.PoolMapForTest(1)->Stride();
  auto givers = [&](int calls) {
    std::vector<uint32_t> indexes;
    for (int i = 0; i < calls; ++i) {
      std::vector<uint64_t> ids;
      EXPECT_TRUE(world.maps.AllocChunkID(1, 1, &ids));
      for (const uint64_t id : ids) {
        indexes.push_back(static_cast<uint32_t>(store::qn::GetChunkIdValue(id) % stride));
      }
    }
    return indexes;
  };
  auto set_writable = [&](std::vector<uint32_t> indexes, bool writable) {
    for (const uint32_t index : indexes) {
      world.pgs.PG(MakePGId(1, index)).set_pg_fsm_table(0, writable ? 0 : 1);
    }
    world.maps.NotifyChangeWithPoolIDASync(1, nullptr, [](void*, bool ok) { EXPECT_TRUE(ok); });
  };
  EXPECT_EQ(givers(10), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1}));
  set_writable({3, 4, 6}, false);
  EXPECT_EQ(givers(6), (std::vector<uint32_t>{2, 5, 7, 0, 1, 2}));
  set_writable({4}, true);
  set_writable({0, 1, 2, 5, 7}, false);
  EXPECT_EQ(givers(3), (std::vector<uint32_t>{4, 4, 4}));
  set_writable({0, 1, 2, 3, 5, 6, 7}, true);
  EXPECT_EQ(givers(8), (std::vector<uint32_t>{5, 6, 7, 0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace dovex::orvo::testing
