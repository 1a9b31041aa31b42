// Creating, changing, deleting, listing and sizing pools, answered through
// the console context, with the pool list, the maps and the PGs the store
// and the registry end up holding.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "pool_world.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"
#include "store/pg_id.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::CDMapKey;
using store::qn::kPoolListKey;
using store::qn::PoolContext;
using store::qn::PoolOptions;

class PoolOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = world_.AddRoot(12); }

  // Runs an admin operation and returns its answer; "" while unanswered.
  template <class Operation>
  std::string Answer(Operation operation, const PoolOptions& options) {
    calls_.push_back(std::make_unique<PoolCall>());
    PoolCall& call = *calls_.back();
    (world_.pools.*operation)(options, call.ctx());
    EXPECT_LE(call.completions(), 1);
    return call.result();
  }
  std::string Create(const PoolOptions& options) {
    return Answer(&store::qn::PoolManager::CreatePool, options);
  }
  std::string Modify(const PoolOptions& options) {
    return Answer(&store::qn::PoolManager::ModifyPool, options);
  }
  std::string Delete(const PoolOptions& options) {
    return Answer(&store::qn::PoolManager::DeletePool, options);
  }
  std::string List(const PoolOptions& options) {
    return Answer(&store::qn::PoolManager::ListPoolInfo, options);
  }
  PoolCall& last_call() { return *calls_.back(); }
  std::string SetFolding(uint8_t pool_id, int8_t folding) {
    calls_.push_back(std::make_unique<PoolCall>());
    // On the update thread, as the console runs it: what it hands on runs after it.
    const auto ctx = calls_.back()->ctx();
    world_.update.Submit([&] { world_.pools.SetFoldingSize(pool_id, folding, ctx); });
    return calls_.back()->result();
  }
  // Pool 1's folding as memory, the stored map and the stored pool list hold
  // it (its first level's).
  std::vector<int> Folding() {
    ::store::DBCDMapInfo map;
    EXPECT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(1))));
    return {Pool(1).pool_strategy_.at(0).at(1).folding_size,
            static_cast<int>(map.pool_info().protect_table(0).protect_level(0).folding_size()),
            static_cast<int>(
                StoredList().pool_list(0).strategy_group(0).strategy_infos(0).folding_size())};
  }

  // Pool 1's "comp_alg/comp_uint_size/folding" as memory, the stored pool
  // list, the stored map and the served map hold them.
  std::vector<std::string> Settings() {
    auto text = [](uint32_t alg, uint32_t unit, int folding) {
      return std::to_string(alg) + "/" + std::to_string(unit) + "/" + std::to_string(folding);
    };
    const PoolContext pool = Pool(1);
    const ::master_etcd::PoolInfoList list = StoredList();
    const auto& listed = list.pool_list(0);
    ::store::DBCDMapInfo stored;
    EXPECT_TRUE(stored.ParseFromString(world_.store.Get(CDMapKey(1))));
    ::store::PoolInfo served;
    EXPECT_TRUE(world_.maps.GetServedPool(1, &served));
    const auto& strategy = pool.pool_strategy_.at(0).at(1);
    return {text(pool.comp_alg_, pool.comp_uint_size_, strategy.folding_size),
            text(listed.comp_alg(), listed.comp_uint_size(),
                 listed.strategy_group(0).strategy_infos(0).folding_size()),
            text(stored.pool_info().comp_alg(), stored.pool_info().comp_uint_size(),
                 stored.pool_info().protect_table(0).protect_level(0).folding_size()),
            text(served.comp_alg(), served.comp_uint_size(),
                 served.protect_table(0).protect_level(0).folding_size())};
  }
  // Completes every held store operation, those they start and the
  // publications that waited for them.
  void Settle() {
    for (int round = 0; round < 20 && !world_.store.Pending().empty(); ++round) {
      world_.store.CompleteAll();
      world_.timer.Advance(std::chrono::milliseconds(1000));
    }
    EXPECT_TRUE(world_.store.Pending().empty());
  }

  // The pool named `name` has its own map stored, and served as stored.
  void ExpectItsOwnMap(const std::string& name) {
    SCOPED_TRACE(name);
    const uint8_t id = world_.pools.IsExistPool(name);
    ASSERT_NE(id, 0);
    ::store::DBCDMapInfo stored;
    ASSERT_TRUE(stored.ParseFromString(world_.store.Get(CDMapKey(id))));
    EXPECT_EQ(stored.pool_info().pool_name(), name);
    EXPECT_EQ(stored.pgs_set_size(), 48);
    EXPECT_EQ(stored.cdmap_ver(), world_.maps.GetInstalledCDMapVerByPoolId(id));
  }

  ::master_etcd::PoolInfoList StoredList() {
    ::master_etcd::PoolInfoList list;
    EXPECT_TRUE(list.ParseFromString(world_.store.Get(kPoolListKey)));
    return list;
  }
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    const ::master_etcd::PoolInfoList list = StoredList();
    for (const auto& pool : list.pool_list()) names.push_back(pool.name());
    return names;
  }
  PoolContext Pool(uint8_t id) {
    PoolContext pool;
    EXPECT_TRUE(world_.pools.GetPoolContextByPoolId(id, &pool));
    return pool;
  }

  PoolWorld world_;
  uint32_t root_ = 0;
  std::vector<std::unique_ptr<PoolCall>> calls_;
};

TEST_F(PoolOperationsTest, CreationRefusesWhatItCannotBuild) {
  const std::string long_name(65, 'a');
  const struct {
    PoolOptions options;
    const char* answer;
  } cases[] = {
      {{{"name", "a-b"}, {"SLA_type", "LevelCapacity"}},
       "The pool name should only consists of letters or numbers and be not longer than 64 "
       "characters"},
      {{{"name", long_name}, {"SLA_type", "LevelCapacity"}},
       "The pool name should only consists of letters or numbers and be not longer than 64 "
       "characters"},
      {{{"SLA_type", "LevelCapacity"}},
       "The pool name should only consists of letters or numbers and be not longer than 64 "
       "characters"},
      {{{"name", "p1"}, {"SLA_type", "levelcapacity"}}, "SLA_type is error"},
      {{{"name", "p1"}, {"SLA_type", "LevelPerformance"}}, "not exist topo"},
      {{{"name", "p1"}}, "master Fill in the parameter: SLA_type or topoid"},
      {{{"name", "p1"}, {"topoid", "99"}}, "topoid is not exist"},
      {{{"name", "p1"}, {"topoid", "4294967297"}}, "topoid is not exist"},
      {{{"name", "p1"}, {"SLA_type", "LevelCapacity"}, {"chunk_size", "128MB"}},
       "only support: 128M"},
      {{{"name", "p1"}, {"SLA_type", "LevelCapacity"}, {"policy_number", "5"}},
       "get policy info failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Create(c.options), c.answer);
  EXPECT_EQ(world_.pools.max_version(), 0u);
  EXPECT_FALSE(world_.store.Has(kPoolListKey));
}

TEST_F(PoolOperationsTest, ACreatedPoolHasItsRecordMapAndReserves) {
  EXPECT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}, {"chunk_size", "131072K"}}),
            "add pool success");
  const ::master_etcd::PoolInfoList list = StoredList();
  EXPECT_EQ(list.max_version(), 1u);
  ASSERT_EQ(list.pool_list_size(), 1);
  EXPECT_EQ(list.pool_list(0).name(), "p1");
  EXPECT_EQ(list.pool_list(0).pool_id(), 1u);
  EXPECT_EQ(list.pool_list(0).chunk_size(), 134217728u);
  EXPECT_EQ(list.pool_list(0).version(), 1u);
  EXPECT_EQ(list.pool_list(0).topo_id(), root_);
  EXPECT_EQ(list.pool_list(0).total_pg_cnt(), 65536u);
  EXPECT_EQ(Pool(1).available_pg_cnt_, 48u);  // 12 vdisks x 12 / 3 shards

  ::store::DBCDMapInfo map;
  ASSERT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(1))));
  EXPECT_EQ(map.cdmap_ver(), 1u);
  ASSERT_EQ(map.pgs_set_size(), 48);
  for (const auto& pg : map.pgs_set()) EXPECT_EQ(pg.init_set_size(), 3);
  ::store::PoolChunkIDSentry reserves;
  ASSERT_TRUE(reserves.ParseFromString(world_.store.Get(store::qn::ChunkIdSentryKey(1))));
  EXPECT_EQ(reserves.all_chunk_id_sentry_size(), 48);

  // The next pool takes the next id and version.
  EXPECT_EQ(Create({{"name", "p2"}, {"topoid", std::to_string(root_)}}), "add pool success");
  EXPECT_EQ(Pool(2).version_, 2u);
  EXPECT_EQ(Create({{"name", "p2"}, {"SLA_type", "LevelCapacity"}}), "pool is exist");
}

TEST_F(PoolOperationsTest, OneCreationAtATime) {
  world_.store.Hold(true);
  EXPECT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "");
  PoolCall& first = last_call();
  EXPECT_EQ(Create({{"name", "p2"}, {"SLA_type", "LevelCapacity"}}),
            "other pool is creating, please try later");
  world_.store.CompleteAll();  // the map, then the reserves and the pool list
  world_.store.CompleteAll();
  world_.store.CompleteAll();
  EXPECT_EQ(first.result(), "add pool success");
  world_.store.Hold(false);
  EXPECT_EQ(Create({{"name", "p2"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
}

TEST_F(PoolOperationsTest, AFailedCreationLeavesNoPool) {
  // No PGs can be made on a root without disks.
  const uint32_t empty_root = world_.AddRoot(0);
  EXPECT_EQ(Create({{"name", "p1"}, {"topoid", std::to_string(empty_root)}}), "create pg failed");
  EXPECT_FALSE(world_.pools.is_creating());
  EXPECT_FALSE(world_.pools.IsExistPool(1));

  // The store refuses the pool list: the PGs and the map go again.
  world_.store.Hold(true);
  EXPECT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "");
  world_.store.Complete(0);  // the map; then the reserves and the pool list
  ASSERT_EQ(world_.store.Pending(),
            (std::vector<std::string>{store::qn::ChunkIdSentryKey(1), kPoolListKey}));
  world_.store.Complete(1, false, "etcd down");
  world_.store.CompleteAll();  // the reserves
  world_.store.CompleteAll();  // the map's removal
  EXPECT_EQ(last_call().result(), "create pool write db failed");
  EXPECT_FALSE(world_.pools.IsExistPool(1));
  EXPECT_EQ(world_.pgs.GetCurAvailPGCnt(1), 0u);
  EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
  world_.store.Hold(false);
  EXPECT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  EXPECT_EQ(Pool(1).version_, 3u);  // the failed attempts used versions 1 and 2
}

// A pool list whose answer is lost is sent again, and the store's answer
// tells what it holds: applied, the creation is answered created. Without
// any answer the pool stays, the answer says the store may hold it, and the
// list is written again from memory until the store does.
TEST_F(PoolOperationsTest, APoolListWithoutAnAnswerIsAnsweredByWhatTheStoreHolds) {
  world_.store.Hold(true);
  EXPECT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "");
  world_.store.Complete(0);  // the map; then the reserves and the pool list
  ASSERT_EQ(world_.store.Pending(),
            (std::vector<std::string>{store::qn::ChunkIdSentryKey(1), kPoolListKey}));
  world_.store.CompleteLanded(1, "context deadline exceeded");
  ASSERT_EQ(world_.store.Pending(),
            (std::vector<std::string>{store::qn::ChunkIdSentryKey(1), kPoolListKey}));
  world_.store.Complete(1);  // sent again: the store holds the first
  world_.store.CompleteAll();  // the reserves
  EXPECT_EQ(last_call().result(), "add pool success");
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"p1"});

  EXPECT_EQ(Create({{"name", "p2"}, {"SLA_type", "LevelCapacity"}}), "");
  world_.store.Complete(0);
  for (int send = 0; send < 2; ++send) {
    ASSERT_EQ(world_.store.Pending().back(), kPoolListKey);
    world_.store.CompleteUnanswered(world_.store.Pending().size() - 1, "Deadline Exceeded");
  }
  world_.store.CompleteAll();
  EXPECT_EQ(last_call().result(), store::kStoreDidNotAnswer);
  EXPECT_TRUE(world_.pools.IsExistPool(2));
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"p1"});
  world_.store.Hold(false);
  world_.timer.Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"p1", "p2"}));
}

// The list written again from memory and a creation's list write never go
// to the store together: the creation waits, so neither can land over a
// list that lacks the other's pool.
TEST_F(PoolOperationsTest, AListWrittenAgainNeverDropsAPoolAnsweredCreated) {
  ASSERT_EQ(Create({{"name", "p0"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  world_.store.Hold(true);
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "2"}}), "");
  PoolCall& modify = last_call();
  world_.store.Complete(0);  // the map
  for (int send = 0; send < 2; ++send) {
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
    world_.store.CompleteUnanswered(0, "Deadline Exceeded");
  }
  EXPECT_EQ(modify.result(), store::kStoreDidNotAnswer);
  world_.timer.Advance(std::chrono::milliseconds(1000));
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});  // written again

  EXPECT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "");
  PoolCall& create = last_call();
  world_.store.Complete(1);  // the new pool's map
  const std::vector<std::string> pending = world_.store.Pending();
  EXPECT_EQ(std::count(pending.begin(), pending.end(), kPoolListKey), 1);
  while (!world_.store.Pending().empty()) world_.store.CompleteAll();
  EXPECT_EQ(create.result(), "add pool success");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"p0", "p1"}));
  EXPECT_EQ(StoredList().pool_list(0).comp_alg(), 2);
}

TEST_F(PoolOperationsTest, APoolWhoseMapTheStoreCannotHoldLeavesNothing) {
  // 48 PGs of 3 shards make a map of a few KB.
  const struct {
    const char* limit;
    size_t store_refuses_above;  // 0: the store takes any record
    const char* answer_starts;
  } cases[] = {
      // Over half of what the store takes: refused before anything is made.
      {"4096", 0, "create pg failed: the pool's map of 48 PGs takes about "},
      // The store itself refuses the map.
      {"33554432", 1024, "create pg failed: the store refused the pool's map of "},
  };
  for (const auto& c : cases) {
    SetOptionUnchecked(&common::Configs::qn_db_max_request_bytes, std::stol(c.limit));
    world_.store.RefuseLargerThan(c.store_refuses_above);
    for (int attempt = 0; attempt < 2; ++attempt) {  // and the operator's retry
      const std::string answer = Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}});
      EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer;
      EXPECT_NE(answer.find(" bytes"), std::string::npos) << answer;
      EXPECT_NE(answer.find(c.limit), std::string::npos) << answer;
      EXPECT_FALSE(world_.pools.is_creating()) << c.limit;
      EXPECT_FALSE(world_.pools.IsExistPool(1)) << c.limit;
      EXPECT_EQ(world_.pgs.GetCurAvailPGCnt(1), 0u) << c.limit;
      EXPECT_FALSE(world_.store.Has(CDMapKey(1))) << c.limit;
      EXPECT_FALSE(world_.store.Has(store::qn::ChunkIdSentryKey(1))) << c.limit;
      EXPECT_FALSE(world_.store.Has(kPoolListKey)) << c.limit;
      EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), 0u) << c.limit;
    }
  }
  EXPECT_EQ(world_.pgs.expansions(), 2);  // only the store's refusals made PGs
  world_.store.RefuseLargerThan(0);
  EXPECT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  EXPECT_EQ(world_.pgs.GetCurAvailPGCnt(1), 48u);
}

TEST_F(PoolOperationsTest, PoolListWritesNeverLoseAConfirmedChange) {
  ASSERT_EQ(Create({{"name", "old"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  // A creation whose pool-list write is in flight, and a deletion asked for
  // meanwhile: the deletion's list is encoded only once the creation is in,
  // so it keeps the new pool whatever order the store answers in.
  world_.store.Hold(true);
  EXPECT_EQ(Create({{"name", "fresh"}, {"SLA_type", "LevelCapacity"}}), "");
  PoolCall& create = last_call();
  world_.store.Complete(0);  // the map; then the reserves and the pool list
  EXPECT_EQ(Delete({{"name", "old"}, {"are_you_sure", "yes"}}), "");
  PoolCall& remove = last_call();
  // The deletion's list waits for the creation's.
  ASSERT_EQ(world_.store.Pending(),
            (std::vector<std::string>{store::qn::ChunkIdSentryKey(2), kPoolListKey}));
  world_.store.Complete(1);
  EXPECT_EQ(create.result(), "add pool success");
  EXPECT_EQ(remove.result(), "");
  ASSERT_EQ(world_.store.Pending(),
            (std::vector<std::string>{store::qn::ChunkIdSentryKey(2), kPoolListKey}));
  world_.store.Complete(1);
  world_.store.CompleteAll();  // the reserves and the old pool's map removal
  EXPECT_EQ(remove.result(), "delete pool success");
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"fresh"});

  // Two deletions of one pool: the second finds it gone.
  EXPECT_EQ(Delete({{"name", "fresh"}, {"are_you_sure", "yes"}}), "");
  PoolCall& first = last_call();
  EXPECT_EQ(Delete({{"name", "fresh"}, {"are_you_sure", "yes"}}), "");
  PoolCall& second = last_call();
  world_.store.CompleteAll();
  world_.store.CompleteAll();
  EXPECT_EQ(first.result(), "delete pool success");
  EXPECT_EQ(second.result(), "pool is not exist");
  EXPECT_TRUE(StoredNames().empty());
}

TEST_F(PoolOperationsTest, ModificationChangesThePoolOnceStored) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  EXPECT_EQ(Modify({{"poolid", "300"}, {"comp_alg", "3"}}), "pool is not exist");
  EXPECT_EQ(Modify({{"poolid", "257"}, {"comp_alg", "3"}}), "pool is not exist");
  EXPECT_EQ(Modify({{"poolid", "1"}, {"chunk_size", "256M"}}), "only support: 128M");
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "3"}, {"folding_size", "2"}}),
            "modify pool success");
  const PoolContext pool = Pool(1);
  EXPECT_EQ(pool.comp_alg_, 3u);
  EXPECT_EQ(pool.version_, 1u);
  for (const auto& [number, levels] : pool.pool_strategy_) {
    for (const auto& [level, info] : levels) EXPECT_EQ(info.folding_size, 2);
  }
  EXPECT_EQ(StoredList().pool_list(0).comp_alg(), 3);
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(1))));
  EXPECT_EQ(map.pool_info().comp_alg(), 3u);
  EXPECT_EQ(map.pool_info().protect_table(0).protect_level(0).folding_size(), 2);

  // A refused pool-list write keeps the pool as it was.
  world_.store.Hold(true);
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "4"}}), "");
  world_.store.Complete(0);  // the map; then the pool list
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
  world_.store.Complete(0, false, "etcd down");
  world_.store.CompleteAll();  // the map rebuilt from the unchanged pool
  EXPECT_EQ(last_call().result(), "modify pool write db failed");
  EXPECT_EQ(Pool(1).comp_alg_, 3u);

  // Two modifications in flight keep both changes.
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "5"}}), "");
  PoolCall& first = last_call();
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_uint_size", "7"}}), "");
  PoolCall& second = last_call();
  for (int i = 0; i < 6 && !world_.store.Pending().empty(); ++i) world_.store.CompleteAll();
  world_.timer.Advance(std::chrono::milliseconds(1000));  // the second map waited for the first
  for (int i = 0; i < 6 && !world_.store.Pending().empty(); ++i) world_.store.CompleteAll();
  EXPECT_EQ(first.result(), "modify pool success");
  EXPECT_EQ(second.result(), "modify pool success");
  EXPECT_EQ(Pool(1).comp_alg_, 5u);
  EXPECT_EQ(Pool(1).comp_uint_size_, 7u);
  EXPECT_EQ(StoredList().pool_list(0).comp_uint_size(), 7);
  EXPECT_EQ(StoredList().pool_list(0).comp_alg(), 5);
}

// A full store refuses the modified pool's map: the modification answers at
// once, and the pool, its map and the pool list stay as they were.
TEST_F(PoolOperationsTest, AModificationTheStoreHasNoRoomForIsRefused) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  const std::string list = world_.store.Get(kPoolListKey);
  world_.store.Hold(true);
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "4"}}), "");
  PoolCall& modify = last_call();
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0, false, "etcdserver: mvcc: database space exceeded");
  EXPECT_EQ(modify.result(), "modify pool write db failed");
  world_.store.Hold(false);
  world_.store.CompleteAll();  // the map as the unchanged pool has it, if any
  world_.timer.Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(Pool(1).comp_alg_, 0u);
  EXPECT_EQ(world_.store.Get(kPoolListKey), list);
  ::store::DBCDMapInfo stored;
  ASSERT_TRUE(stored.ParseFromString(world_.store.Get(CDMapKey(1))));
  EXPECT_EQ(stored.pool_info().comp_alg(), 0u);
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "4"}}), "modify pool success");
}

// A write of the pool's map that a full store refused is written again
// until the store has room; a modification meanwhile answers at once rather
// than waiting behind it, and goes through once the store has room.
TEST_F(PoolOperationsTest, AModificationBehindAMapWriteTheStoreHasNoRoomForIsRefused) {
  constexpr char kNoSpace[] = "etcdserver: mvcc: database space exceeded";
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  world_.store.Hold(true);
  ::store::DBPGInfo& pg = world_.pgs.PG(store::qn::MakePGId(1, 0));
  pg.set_pg_fsm_table(0, pg.pg_fsm_table(0) == 0 ? 1 : 0);
  std::vector<bool> published;
  world_.maps.NotifyChangeWithPoolIDASync(1, nullptr,
                                          [&](void*, bool ok) { published.push_back(ok); });
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0, false, kNoSpace);

  for (int retry = 0; retry < 2; ++retry) {
    EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "4"}}), "modify pool write db failed");
    world_.timer.Advance(std::chrono::milliseconds(1000));
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
    world_.store.Complete(0, false, kNoSpace);
  }
  EXPECT_EQ(Pool(1).comp_alg_, 0u);
  EXPECT_TRUE(published.empty());

  world_.store.Hold(false);
  world_.timer.Advance(std::chrono::milliseconds(1000));
  world_.store.CompleteAll();
  EXPECT_EQ(published, std::vector<bool>{true});
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "4"}}), "modify pool success");
}

// A deletion whose pool-list write got no answer takes the pool out of
// memory at once, but its stored map stays until a pool list without it is
// stored: a leader that follows before then may find the pool still listed.
TEST_F(PoolOperationsTest, AnUnansweredDeletionKeepsTheStoredMapUntilTheListIsStored) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  const std::string map = world_.store.Get(CDMapKey(1));
  world_.store.Hold(true);
  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "");
  PoolCall& remove = last_call();
  for (int send = 0; send < 2; ++send) {
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
    world_.store.CompleteUnanswered(0, "Deadline Exceeded");
  }
  EXPECT_EQ(remove.result(), store::kStoreDidNotAnswer);
  EXPECT_FALSE(world_.pools.IsExistPool(1));
  EXPECT_EQ(world_.pgs.GetCurAvailPGCnt(1), 0u);
  EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), 0u);
  world_.store.CompleteAll();
  EXPECT_EQ(world_.store.Get(CDMapKey(1)), map);

  // The list written again from memory: unanswered, the map still stays.
  world_.timer.Advance(std::chrono::milliseconds(1000));
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
  for (int send = 0; send < 2; ++send) world_.store.CompleteUnanswered(0, "Deadline Exceeded");
  world_.store.CompleteAll();
  EXPECT_EQ(world_.store.Get(CDMapKey(1)), map);
  world_.timer.Advance(std::chrono::milliseconds(2000));
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
  world_.store.Complete(0);
  world_.store.CompleteAll();  // the map's removal
  EXPECT_TRUE(StoredNames().empty());
  EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
}

// The same while a write of the pool's map is in flight: the list stored
// first, the map's write ending after it, no stored map is left behind.
TEST_F(PoolOperationsTest, AnUnansweredDeletionDuringAMapWriteLeavesNoStoredMap) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  world_.store.Hold(true);
  ::store::DBPGInfo& pg = world_.pgs.PG(store::qn::MakePGId(1, 0));
  pg.set_pg_fsm_table(0, pg.pg_fsm_table(0) == 0 ? 1 : 0);
  world_.maps.NotifyChangeWithPoolIDASync(1, nullptr, [](void*, bool) {});
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "");
  for (int send = 0; send < 2; ++send) {
    ASSERT_EQ(world_.store.Pending(), (std::vector<std::string>{CDMapKey(1), kPoolListKey}));
    world_.store.CompleteUnanswered(1, "Deadline Exceeded");
  }
  EXPECT_EQ(last_call().result(), store::kStoreDidNotAnswer);
  world_.timer.Advance(std::chrono::milliseconds(1000));  // the list again, from memory
  ASSERT_EQ(world_.store.Pending(), (std::vector<std::string>{CDMapKey(1), kPoolListKey}));
  world_.store.Complete(1);
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0);
  world_.store.CompleteAll();
  EXPECT_TRUE(StoredNames().empty());
  EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
}

// A deletion whose pool list is stored answers how its map's removal ended
// (removed, refused, unanswered); a removal that finds the record moved
// goes over it at once the first time, then after the retry pause; every
// removal goes on until the store holds no map of the pool.
TEST_F(PoolOperationsTest, ADeletionAnswersHowItsMapsRemovalEnded) {
  const struct {
    const char* name;
    void (*end)(HeldStore& store);  // ends the removal's send(s)
    const char* answer;
  } cases[] = {
      {"refused", [](HeldStore& store) { store.Complete(0, false, "etcdserver: injected"); },
       "The pool is deleted, but the store refused to remove its map (etcdserver: injected): "
       "this leader removes it again until the store holds none; a later leader keeps it "
       "unserved, its id held, until it is removed by hand."},
      {"unanswered", [](HeldStore& store) { store.CompleteUnanswered(0, "Deadline Exceeded"); },
       store::kStoreDidNotAnswer},
      {"moved twice",
       [](HeldStore& store) {
         for (int send = 0; send < 2; ++send) {
           ASSERT_EQ(store.Pending(), std::vector<std::string>{CDMapKey(1)});
           store.Put(CDMapKey(1), "written by hand");
           store.Complete(0);
         }
         EXPECT_TRUE(store.Pending().empty());  // the third waits the pause
       },
       "The pool is deleted, but the store refused to remove its map (/qn/cdmap/1 was written "
       "at revision "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.store.Hold(false);
    world_.pools.SetMaxPoolidDebug(0);
    ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
    world_.store.Hold(true);
    EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "");
    PoolCall& remove = last_call();
    world_.store.Complete(0);  // the pool list
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
    c.end(world_.store);
    EXPECT_EQ(remove.result().substr(0, std::string(c.answer).size()), c.answer);
    world_.timer.Advance(std::chrono::milliseconds(1000));  // the removal again
    Settle();
    EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
  }
}

// The removal of a deleted pool's map is held by the store: the deletion
// is answered only once it is stored, and whatever the store delivers
// after it, a pool created then, on the deleted pool's id too, ends with
// its own map stored and served.
TEST_F(PoolOperationsTest, APoolCreatedAfterADeletionKeepsItsMap) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  world_.store.Hold(true);
  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "");
  PoolCall& remove = last_call();
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
  world_.store.Complete(0);
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});  // the map's removal
  EXPECT_EQ(remove.result(), "");

  // A creation asked meanwhile; the store delivers its writes first.
  world_.pools.SetMaxPoolidDebug(0);
  EXPECT_EQ(Create({{"name", "p2"}, {"SLA_type", "LevelCapacity"}}), "");
  PoolCall& create = last_call();
  for (int round = 0; round < 20 && world_.store.Pending().size() > 1; ++round) {
    world_.store.Complete(world_.store.Pending().size() - 1);
  }
  world_.store.CompleteAll();  // the removal, last
  world_.store.CompleteAll();
  EXPECT_EQ(remove.result(), "delete pool success");
  EXPECT_EQ(create.result(), "add pool success");
  ExpectItsOwnMap("p2");

  // A creation asked once the deletion is answered takes the id back.
  world_.store.Hold(false);
  ASSERT_EQ(Delete({{"name", "p2"}, {"are_you_sure", "yes"}}), "delete pool success");
  world_.pools.SetMaxPoolidDebug(0);
  ASSERT_EQ(Create({{"name", "p3"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  EXPECT_EQ(world_.pools.IsExistPool("p3"), 1);
  ExpectItsOwnMap("p3");
}

// A modification of a pool, whose map write's answer is lost and whose
// first copy reaches the store only after the pool is deleted and a new
// pool is created on its id: the new pool's map stays.
TEST_F(PoolOperationsTest, ALateWriteOfADeletedPoolsMapLeavesTheNextPoolsMap) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  world_.store.Hold(true);
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "3"}}), "");
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.CompleteUnansweredLandingLater(0, "Deadline Exceeded");
  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "");
  PoolCall& remove = last_call();
  Settle();  // the modification's write sent again, the pool list, the map's removal
  EXPECT_EQ(remove.result(), "delete pool success");

  world_.pools.SetMaxPoolidDebug(0);
  EXPECT_EQ(Create({{"name", "p2"}, {"SLA_type", "LevelCapacity"}}), "");
  PoolCall& create = last_call();
  Settle();
  ASSERT_EQ(create.result(), "add pool success");
  ASSERT_EQ(world_.pools.IsExistPool("p2"), 1);
  const std::string map = world_.store.Get(CDMapKey(1));

  world_.store.LandLate();  // the old pool's first send
  EXPECT_TRUE(world_.store.Get(CDMapKey(1)) == map);
  ExpectItsOwnMap("p2");
}

// A modification whose map waits behind a write on its way when its pool
// is deleted, and a pool created meanwhile: the change is the deleted
// pool's, and never reaches the new pool's memory, list or map.
TEST_F(PoolOperationsTest, AChangeOfADeletedPoolNeverReachesTheNextPool) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  world_.store.Hold(true);
  world_.pgs.PG(store::qn::MakePGId(1, 0)).set_pg_fsm_table(0, 1);
  world_.maps.NotifyChangeWithPoolIDASync(1, nullptr, [](void*, bool) {});
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "7"}}), "");  // its map waits
  PoolCall& modify = last_call();
  world_.timer.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "");
  PoolCall& remove = last_call();
  world_.store.Complete(world_.store.Pending().size() - 1);  // the pool list
  world_.pools.SetMaxPoolidDebug(0);
  EXPECT_EQ(Create({{"name", "p2"}, {"SLA_type", "LevelCapacity"}}), "");
  PoolCall& create = last_call();
  // The modification's map tries again while the write on its way holds
  // the id's record; that write ends, then everything else.
  world_.timer.Advance(std::chrono::milliseconds(500));
  ASSERT_EQ(world_.store.Pending().front(), CDMapKey(1));
  world_.store.Complete(0);
  Settle();
  EXPECT_EQ(remove.result(), "delete pool success");
  EXPECT_EQ(create.result(), "add pool success");
  EXPECT_EQ(modify.result(), "pool is not exist");

  ExpectItsOwnMap("p2");
  const uint8_t id = world_.pools.IsExistPool("p2");
  EXPECT_EQ(Pool(id).comp_alg_, 0u);
  EXPECT_EQ(StoredList().pool_list(0).comp_alg(), 0);
  ::store::DBCDMapInfo stored;
  ASSERT_TRUE(stored.ParseFromString(world_.store.Get(CDMapKey(id))));
  EXPECT_EQ(stored.pool_info().comp_alg(), 0u);
  ::store::PoolInfo served;
  ASSERT_TRUE(world_.maps.GetServedPool(id, &served));
  EXPECT_EQ(served.pool_name(), "p2");
  EXPECT_EQ(served.comp_alg(), 0u);
}

// Compression settings are the operator's, handed on unread: every value the
// stored record's signed 32-bit fields hold is taken, 0 (none) included, at
// creation and at modification; a larger one is refused and changes nothing.
TEST_F(PoolOperationsTest, CompressionSettingsAreTakenAsTheStoredRecordHoldsThem) {
  const struct {
    const char* key;
    const char* value;
  } refused[] = {
      {"comp_alg", "2147483648"},       {"comp_alg", "4294967295"},
      {"comp_uint_size", "2147483648"}, {"comp_uint_size", "4294967295"},
  };
  const auto answer = [](const std::string& key) { return "parameter: " + key + " is error"; };
  for (const auto& c : refused) {
    EXPECT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}, {c.key, c.value}}),
              answer(c.key))
        << c.key << "=" << c.value;
  }
  ASSERT_EQ(Create({{"name", "p1"},
                    {"SLA_type", "LevelCapacity"},
                    {"comp_alg", "2147483647"},
                    {"comp_uint_size", "134217729"}}),
            "add pool success");
  EXPECT_EQ(StoredList().pool_list(0).comp_alg(), 2147483647);
  EXPECT_EQ(StoredList().pool_list(0).comp_uint_size(), 134217729);
  for (const auto& c : refused) {
    EXPECT_EQ(Modify({{"poolid", "1"}, {c.key, c.value}}), answer(c.key))
        << c.key << "=" << c.value;
  }
  EXPECT_EQ(Pool(1).comp_alg_, 2147483647u);
  // Compression is turned off again.
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "0"}, {"comp_uint_size", "0"}}),
            "modify pool success");
  EXPECT_EQ(Pool(1).comp_alg_, 0u);
  EXPECT_EQ(StoredList().pool_list(0).comp_alg(), 0);
  EXPECT_EQ(StoredList().pool_list(0).comp_uint_size(), 0);
}

TEST_F(PoolOperationsTest, AModificationOfADeletedPoolIsDropped) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  world_.store.Hold(true);
  EXPECT_EQ(Modify({{"poolid", "1"}, {"comp_alg", "3"}}), "");  // its map write waits
  PoolCall& modify = last_call();
  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "");
  PoolCall& remove = last_call();
  // The deletion's list lands first, then the map write and the removal;
  // the deletion is answered once the removal is stored.
  const std::vector<std::string> pending = world_.store.Pending();
  ASSERT_EQ(pending.size(), 2u);
  world_.store.Complete(1);
  world_.store.CompleteAll();
  world_.store.CompleteAll();
  EXPECT_EQ(remove.result(), "delete pool success");
  EXPECT_EQ(modify.result(), "pool is not exist");
  EXPECT_FALSE(world_.pools.IsExistPool(1));
  EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
  EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), 0u);
  EXPECT_TRUE(StoredNames().empty());
}

// The folding changed at once is stored in the map and in the pool list: a
// new leader builds its pools from the list, and serves the change too.
TEST_F(PoolOperationsTest, FoldingSetAtOnceSurvivesATakeover) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  EXPECT_EQ(SetFolding(9, 1), "pool is not exist");
  EXPECT_EQ(SetFolding(1, -3), "set success");
  EXPECT_EQ(Folding(), (std::vector<int>{-3, -3, -3}));
  EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), 2u);

  // The next leader reads the store and publishes the pool's map again.
  ASSERT_TRUE(world_.pools.Init());
  ASSERT_TRUE(world_.maps.Init());
  world_.pgs.PG(store::qn::MakePGId(1, 0)).set_pg_fsm_table(0, 1);
  world_.maps.NotifyChangeWithPoolIDASync(1, nullptr, [](void*, bool) {});
  EXPECT_GT(world_.maps.GetInstalledCDMapVerByPoolId(1), 2u);  // a new map is stored
  EXPECT_EQ(Folding(), (std::vector<int>{-3, -3, -3}));
}

// Each end of the folding's two writes, answered as the store holds it: a
// refusal leaves memory and both records as before, an unanswered write
// keeps the change in memory, and the store ends with what memory holds.
TEST_F(PoolOperationsTest, FoldingSetAtOnceIsAnsweredByWhatTheStoreHolds) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");

  world_.store.FailSyncWrites(true);  // the map refused: the list is not written
  EXPECT_EQ(SetFolding(1, 1), "cdmap modify failed");
  world_.store.FailSyncWrites(false);
  EXPECT_EQ(Folding(), (std::vector<int>{0, 0, 0}));

  world_.store.Hold(true);  // the map stored, the list refused: the map goes back
  EXPECT_EQ(SetFolding(1, 2), "");
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
  world_.store.Complete(0, false, "etcd down");
  world_.store.CompleteAll();
  EXPECT_EQ(last_call().result(), "modify pool write db failed");
  EXPECT_EQ(Folding(), (std::vector<int>{0, 0, 0}));
  world_.store.Hold(false);

  world_.store.UnanswerSyncWrites(true);  // the map unanswered, twice
  EXPECT_EQ(SetFolding(1, 3), store::kStoreDidNotAnswer);
  world_.store.UnanswerSyncWrites(false);
  world_.timer.Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(Folding(), (std::vector<int>{3, 3, 3}));

  world_.store.Hold(true);  // the list unanswered, twice
  EXPECT_EQ(SetFolding(1, 4), "");
  for (int send = 0; send < 2; ++send) {
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
    world_.store.CompleteUnanswered(0, "Deadline Exceeded");
  }
  EXPECT_EQ(last_call().result(), store::kStoreDidNotAnswer);
  world_.store.Hold(false);
  world_.timer.Advance(std::chrono::milliseconds(1000));  // the list again, from memory
  EXPECT_EQ(Folding(), (std::vector<int>{4, 4, 4}));
}

// A modification whose map is stored and whose pool list is in flight, and
// a second change of the pool meanwhile that writes the map from the pool
// as memory holds it, without the modification: once both are answered,
// memory, the pool list, the stored map and the served map hold both.
TEST_F(PoolOperationsTest, TwoChangesOfAPoolAtOnceBothReachTheMap) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  enum class Second { kExpand, kFoldingAtOnce, kModify };
  struct Expected {
    uint32_t alg = 0, unit = 0;
    int folding = 0;
  } expected;
  int value = 0;
  for (const char* option : {"comp_alg", "comp_uint_size", "folding_size", "chunk_size"}) {
    for (const Second second : {Second::kExpand, Second::kFoldingAtOnce, Second::kModify}) {
      SCOPED_TRACE(std::string(option) + " with change " + std::to_string(int(second)));
      ++value;
      PoolOptions options{{"poolid", "1"}};
      if (option == std::string("chunk_size")) {
        options = {{"poolid", "1"}, {"chunk_size", "128M"}, {"comp_alg", std::to_string(value)}};
        expected.alg = value;
      } else {
        options[option] = std::to_string(value);
        if (option == std::string("comp_alg")) expected.alg = value;
        if (option == std::string("comp_uint_size")) expected.unit = value;
        if (option == std::string("folding_size")) expected.folding = value;
      }
      world_.store.Hold(true);
      EXPECT_EQ(Modify(options), "");
      PoolCall& modify = last_call();
      ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
      world_.store.Complete(0);  // the modification's map; its pool list goes out
      ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});

      PoolCall* other = nullptr;
      switch (second) {
        case Second::kExpand: {  // a larger PG count, its map written at once
          const uint32_t count = static_cast<uint32_t>(world_.pgs.GetCurAvailPGCnt(1));
          PoolContext pool = Pool(1);
          world_.update.Submit([&] {
            EXPECT_EQ(world_.pgs.ExpandPGsByPoolId(pool, count, count + 1),
                      store::StoreOutcome::kStored);
            world_.pools.SetAvailPgCnt(1, count + 1);
          });
          break;
        }
        case Second::kFoldingAtOnce:
          // Its pool list goes out after the modification's: of the same
          // setting, it holds.
          EXPECT_EQ(SetFolding(1, static_cast<int8_t>(50 + value)), "");
          other = &last_call();
          expected.folding = 50 + value;
          break;
        case Second::kModify: {
          const bool unit = option != std::string("comp_uint_size");
          const uint32_t other_value = 100 + value;
          EXPECT_EQ(Modify({{"poolid", "1"},
                            {unit ? "comp_uint_size" : "comp_alg", std::to_string(other_value)}}),
                    "");
          other = &last_call();
          (unit ? expected.unit : expected.alg) = other_value;
          ASSERT_EQ(world_.store.Pending(),
                    (std::vector<std::string>{kPoolListKey, CDMapKey(1)}));
          world_.store.Complete(1);  // the second map lands before the first list
          break;
        }
      }
      Settle();
      EXPECT_EQ(modify.result(), "modify pool success");
      if (other != nullptr) {
        EXPECT_TRUE(other->result() == "set success" || other->result() == "modify pool success")
            << other->result();
      }
      const std::string want = std::to_string(expected.alg) + "/" +
                               std::to_string(expected.unit) + "/" +
                               std::to_string(expected.folding);
      EXPECT_EQ(Settings(), std::vector<std::string>(4, want));
    }
  }
}

// A folding set at once while a modification waits for its map's turn: the
// map written within the folding's call carries the modification too, and
// the modification's own map then has nothing new; the folding, once
// answered, never leaves the stored map.
TEST_F(PoolOperationsTest, AModificationsMapKeepsAFoldingSetBeforeItsTurn) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  world_.store.Hold(true);
  PoolCall modify;
  PoolCall folding;
  // One task of the update thread, as two consoles' commands may follow
  // each other: the modification's map is built after the folding's.
  world_.update.Submit([&] {
    world_.pools.ModifyPool({{"poolid", "1"}, {"comp_alg", "2"}}, modify.ctx());
    world_.pools.SetFoldingSize(1, 5, folding.ctx());
  });
  ::store::DBCDMapInfo stored;
  ASSERT_TRUE(stored.ParseFromString(world_.store.Get(CDMapKey(1))));
  EXPECT_EQ(stored.pool_info().protect_table(0).protect_level(0).folding_size(), 5);
  EXPECT_EQ(stored.pool_info().comp_alg(), 2u);
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
  world_.store.Complete(0);
  EXPECT_EQ(folding.result(), "set success");
  Settle();
  EXPECT_EQ(modify.result(), "modify pool success");
  EXPECT_EQ(Settings(), std::vector<std::string>(4, "2/0/5"));
}

// A folding whose pool list the store refuses is answered once its map is
// written back: as refused when the store holds the map as before, as
// unknown while it may not.
TEST_F(PoolOperationsTest, ARefusedFoldingIsAnsweredOnceItsMapIsBack) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  const struct {
    const char* map_back;
    std::string answer;
  } cases[] = {
      {"stored", "modify pool write db failed"},
      {"unanswered", store::kStoreDidNotAnswer},
      {"refused", store::kStoreDidNotAnswer},
  };
  int8_t folding = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map_back);
    world_.store.Hold(true);
    EXPECT_EQ(SetFolding(1, ++folding), "");
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{kPoolListKey});
    world_.store.UnanswerSyncWrites(c.map_back == std::string("unanswered"));
    if (c.map_back == std::string("refused")) world_.store.FailSyncWrites(true);
    world_.store.Complete(0, false, "etcd down");
    EXPECT_EQ(last_call().result(), c.answer);
    world_.store.UnanswerSyncWrites(false);
    world_.store.FailSyncWrites(false);
    if (c.answer != store::kStoreDidNotAnswer) {
      EXPECT_EQ(Folding(), (std::vector<int>{0, 0, 0}));
    }
    Settle();
    world_.timer.Advance(std::chrono::milliseconds(1000));
    world_.store.Hold(false);
    world_.store.CompleteAll();
    EXPECT_EQ(Folding(), (std::vector<int>{0, 0, 0}));
  }
}

TEST_F(PoolOperationsTest, DeletionAsksFirst) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  const std::string confirm =
      "Before deleting the pool:\n(1) Check that the pool is not in use by the file system of "
      "rezizize;\n(2) Check that the pool is not in use by other services;\nFinally, please "
      "re-enter the command: delete pool --name=p1 --are_you_sure=yes";
  EXPECT_EQ(Delete({}), "miss parameters name");
  EXPECT_EQ(Delete({{"name", "p9"}, {"are_you_sure", "yes"}}), "pool is not exist");
  EXPECT_EQ(Delete({{"name", "p1"}}), confirm);
  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "YES"}}), confirm);
  EXPECT_TRUE(world_.pools.IsExistPool(1));

  world_.store.Hold(true);
  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "");
  world_.store.Complete(0, false, "etcd down");
  EXPECT_EQ(last_call().result(), "delete pool write db failed");
  EXPECT_TRUE(world_.pools.IsExistPool(1));
  world_.store.Hold(false);

  EXPECT_EQ(Delete({{"name", "p1"}, {"are_you_sure", "yes"}}), "delete pool success");
  EXPECT_EQ(world_.pools.IsExistPool("p1"), 0);
  EXPECT_EQ(world_.pgs.GetCurAvailPGCnt(1), 0u);
  EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
  EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), 0u);
  EXPECT_TRUE(world_.store.Has(store::qn::ChunkIdSentryKey(1)));  // reserves stay

  // Ids come back only after the search has wrapped: a, b, c take 2, 3, 4.
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(Create({{"name", name}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  }
  ASSERT_EQ(Delete({{"name", "b"}, {"are_you_sure", "yes"}}), "delete pool success");
  ASSERT_EQ(Create({{"name", "d"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  EXPECT_EQ(world_.pools.IsExistPool("d"), 5);
}

TEST_F(PoolOperationsTest, ListingsShowThePools) {
  EXPECT_EQ(List({}), "max_version = 0\n");
  EXPECT_EQ(List({{"format", "json"}}), "{\n}\n");
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  const std::string text = List({});
  EXPECT_EQ(text.rfind("max_version = 1\nnum.1: (poolinfo: poolid=1, name=p1, "
                       "pool_type=LevelCapacity, total_pg_cnt=65536, available_pg_cnt=48, "
                       "chunk_size=134217728, version=1, is_scrubing=0, comp_alg=0, "
                       "comp_uint_size=0, topo_id=1, policy_number=0)\nhave_policy_number=0, "
                       "strategy info:\nlevel=1, ",
                       0),
            0u)
      << text;
  EXPECT_EQ(List({{"name", "P1"}}), "pool is not exist");
  EXPECT_EQ(List({{"name", "P1"}, {"format", "json"}}), "pool not exist.");
  const std::string json = List({{"name", "p1"}, {"format", "json"}});
  EXPECT_NE(json.find("\"poolinfo_1\": {\n        \"pool_name\": \"p1\",\n        \"poolid\": \"1\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"level 1\": {\n            \"fault_domain\": \"Host\""), std::string::npos)
      << json;

  const std::string dump = Answer(&store::qn::PoolManager::PGDumpInfo, {{"pool_name", "p1"}});
  EXPECT_EQ(dump.rfind(" PG: {id=1.0}\n PG: {id=1.1}\n", 0), 0u) << dump;
  const std::string pg_json =
      Answer(&store::qn::PoolManager::PGDumpInfo, {{"pool_name", "p1"}, {"format", "json"}});
  EXPECT_NE(pg_json.find("\"pg7\": {\n        \"pg_id\": \"1.7\""), std::string::npos) << pg_json;
  EXPECT_EQ(Answer(&store::qn::PoolManager::PGDumpInfo, {{"pool_name", "x"}}), "pool not exist.");
  // Without a pool name: every pool's PGs, pool by pool.
  ASSERT_EQ(Create({{"name", "p2"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  EXPECT_EQ(Answer(&store::qn::PoolManager::PGDumpInfo, {}),
            dump + Answer(&store::qn::PoolManager::PGDumpInfo, {{"pool_name", "p2"}}));
}

TEST_F(PoolOperationsTest, CapacityComesFromThePoolsRoot) {
  ASSERT_EQ(Create({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}), "add pool success");
  auto ask = [this](const std::vector<uint32_t>& ids) {
    ::store::PoolCapacityRequest request;
    for (const uint32_t id : ids) request.add_pool_ids(id);
    ::store::PoolCapacityResponse response;
    PoolCall done;
    auto ctx = std::make_shared<store::RpcContext>(
        &request, &response, &done, [](std::shared_ptr<store::RpcContext> c) { c->done->Run(); });
    world_.pools.GetPoolCapacityByPoolId(ctx);
    EXPECT_EQ(done.completions(), 1);
    return response;
  };
  const uint64_t mib = 1048576;
  // A pool asked again is answered once.
  ::store::PoolCapacityResponse both = ask({1, 1});
  EXPECT_EQ(both.r(), 0);
  ASSERT_EQ(both.pool_cap_infos_size(), 1);
  EXPECT_EQ(both.pool_cap_infos(0).pool_id(), 1u);
  EXPECT_EQ(both.pool_cap_infos(0).total_capacity(), 12 * 1000 * mib);
  EXPECT_EQ(both.pool_cap_infos(0).available_capacity(), 12 * 333 * mib);
  EXPECT_EQ(both.pool_cap_infos(0).topo_id(), root_);
  EXPECT_EQ(both.total_cluster_capacity(), 12 * 1000 * mib);
  EXPECT_EQ(ask({}).pool_cap_infos_size(), 0);
  EXPECT_EQ(ask({}).total_cluster_capacity(), 12 * 1000 * mib);
  for (const std::vector<uint32_t>& bad :
       std::vector<std::vector<uint32_t>>{{0}, {2}, {257}, {1, 2, 1}}) {
    const ::store::PoolCapacityResponse refused = ask(bad);
    EXPECT_EQ(refused.r(), 12201);
    EXPECT_EQ(refused.pool_cap_infos_size(), 0);
    EXPECT_EQ(refused.total_cluster_capacity(), 0u);
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
