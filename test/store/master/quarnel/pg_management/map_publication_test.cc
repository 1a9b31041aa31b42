// Publishing a pool's map from the last build: after every kind of change,
// and along a long random series of changes made the ways the master reaches
// its PGs, what is stored, what is served, the versions and the PGs'
// generations are those of a map built whole each time (a second registry of
// the same seed and the same changes), and the assembled bytes are those of
// the messages serialised whole.
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "log_test_support.h"
#include "pg_world.h"
#include "store/master/quarnel/chunk_distribution_map/built_pool_map.h"
#include "store/master/quarnel/chunk_distribution_map/client_map.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

constexpr uint8_t kPool = 1;

enum class Path { kSync, kAsync };

struct Change {
  const char* kind;
  Path path;
  std::function<void(PGWorld&)> apply;
  uint64_t versions;  // map versions the publication adds
  int writes;         // store writes of the map it makes
};

PGInfo& PG(PGWorld& world, uint32_t index) {
  PGInfo* pg = world.pg().GetPGInfoByPGId(MakePGId(kPool, index));
  EXPECT_NE(pg, nullptr);
  return *pg;
}

ShardInfo& FirstInitShard(PGWorld& world, uint32_t index) {
  return *PG(world, index).init_set.begin()->second;
}

void SetEveryGeneration(PGWorld& world, uint64_t gen) {
  for (uint32_t i = 0; i < world.pg().GetCurAvailPGCnt(kPool); ++i) PG(world, i).pg_gen = gen;
}

void Publish(PGWorld& world, Path path, PoolContext* pool = nullptr) {
  if (path == Path::kSync) {
    EXPECT_EQ(pool != nullptr ? world.maps.NotifyChangeInUpdateThreadSync(*pool)
                              : world.maps.NotifyChangeInUpdateThreadSync(kPool),
              store::StoreOutcome::kStored);
    return;
  }
  bool done = false;
  auto cb = [&done](void*, bool) { done = true; };
  if (pool != nullptr) {
    world.maps.NotifyChangeWithPoolASync(*pool, nullptr, cb);
  } else {
    world.maps.NotifyChangeWithPoolIDASync(kPool, nullptr, cb);
  }
  EXPECT_TRUE(done);
}

// The served map serialised whole from the stored record, as the install
// made it before maps were put together from their parts.
std::string ServedWhole(PGWorld& world, uint64_t version) {
  ::store::DBCDMapInfo stored;
  EXPECT_TRUE(stored.ParseFromString(world.store.Get(CDMapKey(kPool))));
  ::store::ChunkDistributionMap map;
  DeriveClientMap(stored, ClientMapForm::kInstall, version, &map);
  world.maps.GenVdiskSets(&map);
  return map.SerializeAsString();
}

class MapPublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (PGWorld* world : {&built_, &whole_}) {
      world->AddRoot(4, 3);
      PoolCall call;
      world->pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
      ASSERT_EQ(call.result(), "add pool success");
    }
  }

  void ExpectSame(const std::string& step) {
    const std::string key = CDMapKey(kPool);
    const std::string stored = built_.store.Get(key);
    EXPECT_EQ(stored, whole_.store.Get(key)) << step;
    EXPECT_EQ(built_.store.WriteCount(key), whole_.store.WriteCount(key)) << step;
    ::store::DBCDMapInfo record;
    ASSERT_TRUE(record.ParseFromString(stored)) << step;
    EXPECT_EQ(record.SerializeAsString(), stored) << step;
    EXPECT_EQ(built_.maps.GetCDMapVerByPoolId(kPool), whole_.maps.GetCDMapVerByPoolId(kPool))
        << step;
    CDMapMgt::ServedMap a, b;
    ASSERT_TRUE(built_.maps.GetServedMap(kPool, &a)) << step;
    ASSERT_TRUE(whole_.maps.GetServedMap(kPool, &b)) << step;
    EXPECT_EQ(a.version, b.version) << step;
    EXPECT_EQ(*a.bytes, *b.bytes) << step;
    if (record.cdmap_ver() == a.version) {
      EXPECT_EQ(*a.bytes, ServedWhole(built_, a.version)) << step;
    }
    const uint32_t count = built_.pg().GetCurAvailPGCnt(kPool);
    ASSERT_EQ(count, whole_.pg().GetCurAvailPGCnt(kPool)) << step;
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(PG(built_, i).pg_gen, PG(whole_, i).pg_gen) << step << ", PG " << i;
    }
  }

  PGWorld built_;
  PGWorld whole_{nullptr, true};
};

TEST_F(MapPublicationTest, BuildsFromTheLastBuildEqualWholeBuilds) {
  ExpectSame("created");
  const std::vector<Change> changes = {
      {"nothing", Path::kSync, [](PGWorld&) {}, 0, 0},
      {"nothing, asynchronously", Path::kAsync, [](PGWorld&) {}, 0, 0},
      {"an init shard goes down", Path::kAsync,
       [](PGWorld& w) { FirstInitShard(w, 5).shard_fsm = ISS_DOWN; }, 1, 1},
      {"the down shard dies", Path::kSync,
       [](PGWorld& w) { FirstInitShard(w, 5).shard_fsm = ISS_DEAD; }, 1, 1},
      {"the read-write state", Path::kAsync,
       [](PGWorld& w) { PG(w, 7).pg_fsm_table[kPGRWFSM] = RW_R; }, 1, 1},
      {"the recovery state", Path::kSync,
       [](PGWorld& w) { PG(w, 9).pg_fsm_table[kPGRecoverFSM] = R_DGR; }, 1, 1},
      {"a recovery shard joins", Path::kAsync,
       [](PGWorld& w) {
         PGInfo& pg = PG(w, 5);
         pg.recovery_set.emplace(w.vdisks.back(),
                                 std::make_unique<ShardInfo>(w.vdisks.back(), pg.pg_id, 2, RSS_UPRG,
                                                             kRecoveryShardFSM, 0, 0, 0));
       },
       1, 1},
      {"a shard's generation", Path::kSync,
       [](PGWorld& w) { ++FirstInitShard(w, 11).shard_gen; }, 1, 1},
      {"a protect index", Path::kAsync, [](PGWorld& w) { PG(w, 12).new_protect_idx = 1; }, 1, 1},
      {"PGs at both ends at once", Path::kSync,
       [](PGWorld& w) {
         FirstInitShard(w, 0).shard_fsm = ISS_DOWN;
         PG(w, w.pg().GetCurAvailPGCnt(kPool) - 1).pg_fsm_table[kPGRWFSM] = RW_U;
       },
       1, 1},
      {"the pool grows (its creation publishes; the next finds nothing)", Path::kSync,
       [](PGWorld& w) {
         PoolContext pool;
         ASSERT_TRUE(w.pools.GetPoolContextByPoolId(kPool, &pool));
         const uint32_t count = w.pg().GetCurAvailPGCnt(kPool);
         ASSERT_EQ(w.pg().ExpandPGsByPoolId(pool, count, count + 4), store::StoreOutcome::kStored);
       },
       1, 1},
      {"every generation 0", Path::kAsync, [](PGWorld& w) { SetEveryGeneration(w, 0); }, 1, 1},
      {"the recovery state, no generations", Path::kSync,
       [](PGWorld& w) { PG(w, 9).pg_fsm_table[kPGRecoverFSM] = R_ACT; }, 1, 1},
      {"the scrub state, no generations (stored only)", Path::kAsync,
       [](PGWorld& w) { PG(w, 9).pg_fsm_table[kPGScrubFSM] = 1; }, 0, 1},
      {"nothing after a record stored only", Path::kSync, [](PGWorld&) {}, 0, 1},
      {"an init shard goes down after it", Path::kAsync,
       [](PGWorld& w) { FirstInitShard(w, 3).shard_fsm = ISS_DOWN; }, 1, 1},
      {"the shard comes back", Path::kSync,
       [](PGWorld& w) { FirstInitShard(w, 3).shard_fsm = ISS_UPED; }, 1, 1},
      {"new disks join the tree (the vdisk set grows) and a shard goes down", Path::kAsync,
       [](PGWorld& w) {
         w.AddRoot(1, 2);
         FirstInitShard(w, 3).shard_fsm = ISS_DOWN;
       },
       1, 1},
      {"the shard comes back, the tree as it was", Path::kSync,
       [](PGWorld& w) { FirstInitShard(w, 3).shard_fsm = ISS_UPED; }, 1, 1},
  };
  for (const Change& change : changes) {
    const uint64_t version = built_.maps.GetCDMapVerByPoolId(kPool);
    const int writes = built_.store.WriteCount(CDMapKey(kPool));
    for (PGWorld* world : {&built_, &whole_}) {
      change.apply(*world);
      Publish(*world, change.path);
    }
    EXPECT_EQ(built_.maps.GetCDMapVerByPoolId(kPool), version + change.versions) << change.kind;
    EXPECT_EQ(built_.store.WriteCount(CDMapKey(kPool)), writes + change.writes) << change.kind;
    ExpectSame(change.kind);
  }

  // The pool's description, then the map removed and built anew.
  for (PGWorld* world : {&built_, &whole_}) {
    PoolContext pool;
    ASSERT_TRUE(world->pools.GetPoolContextByPoolId(kPool, &pool));
    ++pool.version_;
    Publish(*world, Path::kSync, &pool);
  }
  ExpectSame("the pool's description");
  for (PGWorld* world : {&built_, &whole_}) {
    world->maps.Delete(kPool);
    Publish(*world, Path::kAsync);
  }
  EXPECT_EQ(built_.maps.GetInstalledCDMapVerByPoolId(kPool), 1u);
  ExpectSame("the map removed and built anew");
}

// One change the series draws: applied alike to both registries, through
// the ways the master reaches its PGs (by id, by shard, by walking a pool).
struct DrawnChange {
  int kind = 0;
  uint32_t index = 0;  // the PG's index
  uint32_t value = 0;  // a state, a machine or a vdisk, by kind
  uint32_t more = 0;
};

void ApplyDrawn(PGWorld& w, const DrawnChange& c) {
  const uint32_t pg_id = MakePGId(kPool, c.index);
  switch (c.kind) {
    case 0: {  // an init shard's state, through the shard lookup alone
      std::vector<uint32_t> init;
      w.pg().GetInitSetByPgid(pg_id, init);
      w.pg().GetShardInfoById(pg_id, init[c.more % init.size()])->shard_fsm =
          static_cast<uint8_t>(c.value % g_shard_desc[kInitShardFSM].state_cnt);
      return;
    }
    case 1: {  // a PG machine's state
      const uint32_t machine = c.more % kPGFSMCnt;
      PG(w, c.index).pg_fsm_table[machine] =
          static_cast<uint8_t>(c.value % g_PG_desc[machine].state_cnt);
      return;
    }
    case 2: {  // a shard's generation
      PGInfo& pg = PG(w, c.index);
      ++std::next(pg.init_set.begin(), c.more % pg.init_set.size())->second->shard_gen;
      return;
    }
    case 3: {  // a recovery shard joins, or leaves
      PGInfo& pg = PG(w, c.index);
      if (!pg.recovery_set.empty()) {
        pg.ShardDelete(kRecoveryShardFSM, pg.recovery_set.begin()->first);
        return;
      }
      const uint32_t vdisk = w.vdisks[c.value % w.vdisks.size()];
      if (pg.ShardFind(static_cast<int>(vdisk)) != nullptr) return;
      pg.recovery_set.emplace(vdisk, std::make_unique<ShardInfo>(vdisk, pg_id, 1, RSS_UPRG,
                                                                 kRecoveryShardFSM, 0, 0, 0));
      w.pg().InsertVDiskIDPGID(vdisk, pg_id);
      return;
    }
    case 4:  // a protect index
      PG(w, c.index).new_protect_idx = static_cast<uint8_t>(c.value % 2);
      return;
    case 5:  // a walk over the pool's PGs that changes one (as force-up does)
      for (const auto& [id, walked] : w.pg().GetAllPGsByPoolId(kPool)) {
        if (id == pg_id) walked->pg_fsm_table[kPGRWFSM] = static_cast<uint8_t>(c.value % 2);
      }
      return;
    default:  // nothing
      return;
  }
}

TEST_F(MapPublicationTest, RandomChangeSeriesBuildsEqualWholeBuilds) {
  std::mt19937 random(20261214);
  for (int step = 0; step < 400; ++step) {
    const uint32_t count = built_.pg().GetCurAvailPGCnt(kPool);
    const int changes = static_cast<int>(random() % 4);
    std::string what = "step " + std::to_string(step) + ":";
    for (int i = 0; i < changes; ++i) {
      DrawnChange c;
      c.kind = static_cast<int>(random() % 7);
      c.index = random() % count;
      c.value = random();
      c.more = random();
      what += " " + std::to_string(c.kind) + "@" + std::to_string(c.index);
      ApplyDrawn(built_, c);
      ApplyDrawn(whole_, c);
    }
    const Path path = random() % 2 == 0 ? Path::kSync : Path::kAsync;
    const int publications = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < publications; ++i) {
      for (PGWorld* world : {&built_, &whole_}) Publish(*world, path);
      ExpectSame(what);
    }
    if (step % 97 == 96) {  // the pool grows now and then
      for (PGWorld* world : {&built_, &whole_}) {
        PoolContext pool;
        ASSERT_TRUE(world->pools.GetPoolContextByPoolId(kPool, &pool));
        ASSERT_EQ(world->pg().ExpandPGsByPoolId(pool, count, count + 3),
                  store::StoreOutcome::kStored);
      }
      ExpectSame(what + " grown");
    }
    if (HasFailure()) return;
  }
}

// A first build made ahead from the registry, as a new pool's creation
// makes it, then PGs changed before it is published: those of the same size
// are written in place in its lists, those that grew spliced in.
TEST_F(MapPublicationTest, FirstBuildMadeAheadTakesTheChangesMadeSince) {
  const std::vector<std::vector<DrawnChange>> series = {
      {},
      {{1, 4, 1, kPGRWFSM}},
      {{3, 0, 2, 0}, {1, 4, 1, kPGRWFSM}},
      {{3, 5, 1, 0}, {3, 11, 7, 0}, {0, 11, 2, 1}},
  };
  for (size_t s = 0; s < series.size(); ++s) {
    const std::string what = "series " + std::to_string(s);
    for (PGWorld* world : {&built_, &whole_}) world->maps.Delete(kPool);
    auto seed = std::make_unique<BuiltPoolMap>();
    for (uint32_t i = 0; i < built_.pg().GetCurAvailPGCnt(kPool); ++i) {
      auto record = std::make_shared<::store::DBPGInfo>();
      ASSERT_TRUE(built_.pg().GetDBPGInfo(MakePGId(kPool, i), record.get()));
      AppendSeedPG(std::move(record), seed.get());
    }
    built_.maps.SeedFirstBuild(kPool, std::move(seed));
    for (const DrawnChange& c : series[s]) {
      ApplyDrawn(built_, c);
      ApplyDrawn(whole_, c);
    }
    for (PGWorld* world : {&built_, &whole_}) Publish(*world, Path::kAsync);
    EXPECT_EQ(built_.maps.GetInstalledCDMapVerByPoolId(kPool), 1u) << what;
    ExpectSame(what);
    // And the builds after it splice into the lists it made.
    for (PGWorld* world : {&built_, &whole_}) {
      ApplyDrawn(*world, {3, 2, 3, 0});
      Publish(*world, Path::kSync);
    }
    ExpectSame(what + ", then a recovery shard");
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
