// Chunk-id reserves: the start-up load, the extension that allocation starts,
// and the expansion for new PGs; no id is handed out twice, whatever the
// stored record held.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "common/logger.h"
#include "log_test_support.h"
#include "pool_world.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"
#include "store/pg_id.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::CDMapKey;
using store::qn::ChunkIdSentryKey;
using store::qn::MakePGId;
using store::qn::PGChunkIDSentry;

constexpr uint64_t kStep = 16 * 16384;  // stride 16, default reserve

// A stored map of pool 4 (or `pool_id`): stride 16, 8 available PGs, pool
// version 3.
std::string StoredMap(uint32_t avail = 8, uint8_t pool_id = 4) {
  ::store::DBCDMapInfo map;
  map.set_cdmap_ver(5);
  ::store::PoolInfo* pool = map.mutable_pool_info();
  pool->set_pool_id(pool_id);
  pool->set_pool_ver(3);
  pool->set_total_pg_cnt(16);
  pool->set_avail_pg_cnt(avail);
  pool->add_protect_table()->add_protect_level()->set_data_shard_cnt(1);
  for (uint32_t i = 0; i < avail; ++i) {
    ::store::DBPGInfo* pg = map.add_pgs_set();
    pg->set_pg_id(MakePGId(pool_id, i));
    for (int m = 0; m < 4; ++m) pg->add_pg_fsm_table(0);
  }
  return map.SerializeAsString();
}

std::string Reserves(uint64_t pool_ver, const std::vector<uint64_t>& bounds) {
  ::store::PoolChunkIDSentry record;
  record.set_pool_ver(pool_ver);
  for (uint32_t i = 0; i < bounds.size(); ++i) {
    ::store::PGChunkIDSentry* entry = record.add_all_chunk_id_sentry();
    entry->set_pg_id(MakePGId(4, i));
    entry->set_chunk_id_sentry(bounds[i]);
  }
  return record.SerializeAsString();
}

// Pool 4's map and reserve record (none: no record) stored in one write, as
// a pool's first map write stores them.
void StoreTogether(PoolWorld& world, const std::string& map,
                   const std::optional<std::string>& reserves) {
  store::RecordWrite write;
  write.records.emplace_back(CDMapKey(4), map);
  if (reserves) write.records.emplace_back(ChunkIdSentryKey(4), *reserves);
  ASSERT_TRUE(world.store.SaveRecordsToDBSync(write).stored);
}

std::vector<uint64_t> StoredBounds(PoolWorld& world) {
  ::store::PoolChunkIDSentry record;
  EXPECT_TRUE(record.ParseFromString(world.store.Get(ChunkIdSentryKey(4))));
  std::vector<uint64_t> bounds;
  for (const auto& entry : record.all_chunk_id_sentry()) bounds.push_back(entry.chunk_id_sentry());
  return bounds;
}

std::vector<uint64_t> NextIds(PoolWorld& world) {
  std::vector<uint64_t> next;
  for (const PGChunkIDSentry& s : world.maps.PoolMapForTest(4)->SentriesForTest()) {
    next.push_back(s.next_id);
  }
  return next;
}

std::vector<uint64_t> Plus(const std::vector<uint64_t>& values, uint64_t add) {
  std::vector<uint64_t> out;
  for (const uint64_t v : values) out.push_back(v + add);
  return out;
}

TEST(ChunkIdReserveTest, StartUpContinuesEveryPGAboveItsStoredBound) {
  const std::vector<uint64_t> own = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint64_t> used = {48, 49, 50, 51, 52, 53, 54, 55};
  const uint64_t pool_byte = uint64_t{4} << 56;
  const struct {
    const char* name;
    std::optional<std::string> reserves;  // none: no record
    std::vector<uint64_t> next;
  } cases[] = {
      {"no record: every PG at its own index, no pool byte", std::nullopt, own},
      {"the empty record a first map write leaves: every PG at its own index", "", own},
      {"same pool version: the stored bounds", Reserves(3, used), used},
      {"an earlier pool of this id: every PG above its largest bound", Reserves(2, {48, 49, 200}),
       {208, 209, 210, 211, 212, 213, 214, 215}},
      {"fewer entries (new PGs, or a record cut short): the rest above every stored bound",
       Reserves(3, {48, 49, 50}), {48, 49, 50, 67, 68, 69, 70, 71}},
      {"a pool byte on the stored bounds is not part of the counter",
       Reserves(3, Plus(used, pool_byte)), used},
  };
  for (const auto& c : cases) {
    PoolWorld world;
    StoreTogether(world, StoredMap(), c.reserves);
    ASSERT_TRUE(world.maps.Init()) << c.name;
    ASSERT_EQ(world.maps.GetInstalledCDMapVerByPoolId(4), 5u) << c.name;
    EXPECT_EQ(NextIds(world), c.next) << c.name;
    EXPECT_EQ(StoredBounds(world), Plus(c.next, kStep)) << c.name;
  }
}

TEST(ChunkIdReserveTest, StartUpLogsTheRevisionAndSizeOfItsRead) {
  LogCapture capture;
  Logger::SetCoreSeverityLvl(logger::trace);
  PoolWorld world;
  world.store.Put(CDMapKey(4), StoredMap());
  world.store.Put("/qn/pool/4", "not under the maps' prefix");
  const int64_t revision = world.store.Revision();
  ASSERT_TRUE(world.maps.Init());
  EXPECT_EQ(capture.LastFrom("LoadPoolCntFromDBSync  succes"),
            "LoadPoolCntFromDBSync  succes: revision=" + std::to_string(revision) + ", size=1");
}

// A stored record start-up cannot serve never ends the master: it is
// refused with an error line, its pool has no map and its id stays held,
// and every other map loads and is served. A reserve record that cannot
// prove which ids of its pool are used refuses the map: no id of it is
// handed out.
TEST(ChunkIdReserveTest, StartUpRefusesRecordsItCannotServe) {
  ::store::DBCDMapInfo cut;  // a map that lost its last PGs
  ASSERT_TRUE(cut.ParseFromString(StoredMap()));
  cut.mutable_pgs_set()->DeleteSubrange(4, 4);
  ::store::DBCDMapInfo swapped;  // PGs 0 and 1 in each other's place
  ASSERT_TRUE(swapped.ParseFromString(StoredMap()));
  swapped.mutable_pgs_set()->SwapElements(0, 1);
  ::store::PoolChunkIDSentry other_pool;
  other_pool.set_pool_ver(3);
  auto* entry = other_pool.add_all_chunk_id_sentry();
  entry->set_pg_id(MakePGId(5, 0));
  entry->set_chunk_id_sentry(48);
  ::store::PoolChunkIDSentry no_entry;
  no_entry.set_pool_ver(3);
  const struct {
    const char* name;
    std::string map;
    std::optional<std::string> reserves;  // none: no record
    const char* line;
    bool reserves_removed = false;  // stored with the map, in one write, then removed
  } cases[] = {
      {"a map that does not parse", "not a map", std::nullopt,
       "refused: it does not parse as a map"},
      {"a map of another pool", StoredMap(8, 9), std::nullopt, "refused: it names pool(9)"},
      {"a map without a PG", StoredMap(0), std::nullopt, "refused: it has no PG"},
      {"a map cut short", cut.SerializeAsString(), std::nullopt,
       "refused: it holds 4 PGs of the 8 it counts"},
      {"a map whose PGs are out of place", swapped.SerializeAsString(), std::nullopt,
       "refused: its PG at position 0 is pg(4.1)"},
      {"a reserve record's bytes as the map", Reserves(3, {48}), std::nullopt,
       "refused: it holds fields this master never writes"},
      {"a reserve record that does not parse", StoredMap(), "\xff\xff not a record",
       "reserve record /qn/chunkinfo/chunk_id_sentry_ver1/4 does not parse"},
      {"a map's bytes as the reserve record", StoredMap(), StoredMap(),
       "chunk_id_sentry_ver1/4 holds fields this master never writes"},
      {"a reserve record without an entry", StoredMap(), no_entry.SerializeAsString(),
       "chunk_id_sentry_ver1/4 holds no PG's bound"},
      {"another pool's reserve record", StoredMap(), other_pool.SerializeAsString(),
       "chunk_id_sentry_ver1/4 holds a bound of pg(5.0), of another pool"},
      {"a reserve record emptied after the map's first write", StoredMap(), "",
       "chunk_id_sentry_ver1/4 is empty, and not as the pool's first map write left it"},
      {"a reserve record removed beside its map", StoredMap(), Reserves(3, {48}),
       "chunk_id_sentry_ver1/4 is absent, and was there beside the pool's map", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    PoolWorld world;
    if (c.reserves_removed) {
      StoreTogether(world, c.map, c.reserves);
      std::string error;
      ASSERT_TRUE(world.store.DeleteDataFromDBSync(ChunkIdSentryKey(4), &error)) << error;
    } else {
      world.store.Put(CDMapKey(4), c.map);
      if (c.reserves) world.store.Put(ChunkIdSentryKey(4), *c.reserves);
    }
    world.store.Put(CDMapKey(5), StoredMap(8, 5));

    ASSERT_TRUE(world.maps.Init());
    EXPECT_NE(capture.LastFrom(c.line), "");
    EXPECT_EQ(world.maps.GetInstalledCDMapVerByPoolId(4), 0u);
    EXPECT_TRUE(world.maps.HoldsMap(4));
    EXPECT_EQ(world.store.Get(CDMapKey(4)), c.map);
    EXPECT_EQ(world.maps.GetInstalledCDMapVerByPoolId(5), 5u);
  }
}

// A store that fails a start-up read or write fails the load, so that
// start-up ends with its error line, and no map is installed.
TEST(ChunkIdReserveTest, AStoreCallThatFailsAtStartUpFailsTheLoad) {
  const struct {
    const char* name;
    void (HeldStore::*fail)(bool);
  } cases[] = {
      {"the maps' read", &HeldStore::FailReads},
      {"the reserves' write", &HeldStore::FailSyncWrites},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolWorld world;
    world.store.Put(CDMapKey(4), StoredMap());
    (world.store.*c.fail)(true);
    EXPECT_FALSE(world.maps.Init());
    EXPECT_EQ(world.maps.GetInstalledCDMapVerByPoolId(4), 0u);
  }
}

TEST(ChunkIdReserveTest, RecordsAreReadByIndex) {
  // Entries out of order, one index twice (the higher bound wins), and a
  // skipped index, which starts above every stored bound.
  ::store::PoolChunkIDSentry record;
  for (const auto& [index, bound] : std::vector<std::pair<uint32_t, uint64_t>>{
           {2, 34}, {0, 16}, {2, 50}, {2, 18}}) {
    ::store::PGChunkIDSentry* entry = record.add_all_chunk_id_sentry();
    entry->set_pg_id(MakePGId(4, index));
    entry->set_chunk_id_sentry(bound);
  }
  uint64_t max = 0;
  const std::vector<PGChunkIDSentry> sentries =
      store::qn::SentriesFromRecord(record, 4, 16, &max);
  ASSERT_EQ(sentries.size(), 3u);
  EXPECT_EQ(max, 50u);
  EXPECT_EQ(sentries[0].next_id, 16u);
  EXPECT_EQ(sentries[1].next_id, 64u + 1);
  EXPECT_EQ(sentries[1].pg_id, MakePGId(4, 1));
  EXPECT_EQ(sentries[2].next_id, 50u);

  std::vector<PGChunkIDSentry> five(5);
  store::qn::CorrectChunkIDSentry(&five, 3, 100, 8);
  EXPECT_EQ(five[0].next_id, 104u);
  EXPECT_EQ(five[2].next_id, 106u);
  EXPECT_EQ(five[3].next_id, 0u);
}

TEST(ChunkIdReserveTest, AnExpansionRestartsEveryPGAboveItsBound) {
  PoolWorld world;
  world.store.Put(CDMapKey(4), StoredMap(12));
  world.store.Put(ChunkIdSentryKey(4), Reserves(3, {0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(world.maps.Init());
  // The start-up load already gave PGs 0-7 one reserve and PGs 8-11 theirs
  // at their own index; an expansion of [8, 12) gives all one more.
  const std::vector<uint64_t> loaded = NextIds(world);
  std::vector<bool> done;
  world.maps.ExpandPersistPGChunkSentry(
      4, 8, 12, [&](uint8_t, uint32_t, uint32_t, bool ok) { done.push_back(ok); });
  EXPECT_EQ(done, std::vector<bool>{true});
  const std::vector<uint64_t> restarted = NextIds(world);
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(restarted[i], loaded[i] + kStep) << i;
    EXPECT_EQ(StoredBounds(world)[i], restarted[i] + kStep) << i;
  }
  // A pool without a map answers at once.
  world.maps.ExpandPersistPGChunkSentry(
      9, 0, 1, [&](uint8_t, uint32_t, uint32_t, bool ok) { done.push_back(ok); });
  EXPECT_EQ(done, (std::vector<bool>{true, false}));
}

// Pool p1 of 8 PGs (stride 65536) whose reserves start small (32 ids, a
// low-water mark of 8) and whose extensions then take 16384.
void CreatePoolOnASmallReserve(PoolWorld& world) {
  SetOption("qn_chunk_reserve_cnt", "32");
  world.AddRoot(2);
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  SetOption("qn_chunk_reserve_cnt", "16384");
}

// A pool of 8 PGs on a small reserve, its ids taken in batches, with the
// reserve writes held and released: every id handed out lies below a bound
// that was in the store when it was handed out, and none repeats.
TEST(ChunkIdReserveTest, NoIdRepeatsWhileReservesAreWrittenAndExpanded) {
  PoolWorld world;
  ASSERT_NO_FATAL_FAILURE(CreatePoolOnASmallReserve(world));

  std::set<uint64_t> seen;
  auto stored_bound = [&](uint32_t index) {
    ::store::PoolChunkIDSentry record;
    EXPECT_TRUE(record.ParseFromString(world.store.Get(ChunkIdSentryKey(1))));
    return record.all_chunk_id_sentry(static_cast<int>(index)).chunk_id_sentry();
  };
  auto take = [&](uint32_t count) {
    std::vector<uint64_t> ids;
    EXPECT_TRUE(world.maps.AllocChunkID(1, count, &ids));
    for (const uint64_t id : ids) {
      EXPECT_EQ(id >> 56, 1u);
      EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
      const uint64_t value = store::qn::GetChunkIdValue(id);
      EXPECT_LT(value, stored_bound(static_cast<uint32_t>(value % 65536)));
    }
    return ids.size();
  };

  world.store.Hold(true);
  // 8 PGs x 32 ids; after 25 rounds every PG is at the low-water mark.
  for (int round = 0; round < 25; ++round) EXPECT_EQ(take(8), 8u);
  ASSERT_EQ(world.store.Pending(), std::vector<std::string>{ChunkIdSentryKey(1)});
  // An expansion meanwhile waits for the extension in flight.
  std::vector<bool> expanded;
  world.maps.ExpandPersistPGChunkSentry(
      1, 0, 8, [&](uint8_t, uint32_t, uint32_t, bool ok) { expanded.push_back(ok); });
  EXPECT_EQ(world.store.Pending().size(), 1u);
  EXPECT_EQ(take(56), 56u);  // what is left of the reserves in memory
  EXPECT_EQ(take(8), 0u);    // and no more until a write lands
  world.store.Complete(0);   // the extension
  world.timer.Advance(std::chrono::milliseconds(200));
  ASSERT_EQ(world.store.Pending().size(), 1u);  // the expansion, from the new bounds
  EXPECT_EQ(take(64), 64u);
  world.store.Complete(0);
  EXPECT_EQ(expanded, std::vector<bool>{true});
  world.store.Hold(false);
  for (int round = 0; round < 100; ++round) EXPECT_EQ(take(64), 64u);

  // A write that completes after its map was removed installs nothing.
  world.store.Hold(true);
  for (int round = 0; round < 40 && world.store.Pending().empty(); ++round) take(64);
  ASSERT_EQ(world.store.Pending().size(), 1u);
  world.maps.Delete(1);
  world.store.CompleteAll();
  std::vector<uint64_t> none;
  EXPECT_FALSE(world.maps.AllocChunkID(1, 1, &none));
}

// A reserve write whose answer was lost may still reach the store, late:
// before the next write, after later extensions, or after an expansion.
// Wherever it lands, no stored bound falls below an id handed out, so that
// a master loading the record next gives none twice.
TEST(ChunkIdReserveTest, AReserveWriteThatLandsLateNeverTakesABoundBack) {
  enum class Lands { kBeforeTheNextWrite, kAfterLaterExtensions, kAfterAnExpansion };
  for (const Lands lands :
       {Lands::kBeforeTheNextWrite, Lands::kAfterLaterExtensions, Lands::kAfterAnExpansion}) {
    SCOPED_TRACE(static_cast<int>(lands));
    PoolWorld world;
    ASSERT_NO_FATAL_FAILURE(CreatePoolOnASmallReserve(world));

    std::set<uint64_t> seen;
    std::vector<uint64_t> highest(8, 0);  // per PG index, the highest id value handed out
    auto take = [&](uint32_t count) {
      std::vector<uint64_t> ids;
      EXPECT_TRUE(world.maps.AllocChunkID(1, count, &ids));
      for (const uint64_t id : ids) {
        EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
        const uint64_t value = store::qn::GetChunkIdValue(id);
        highest[value % 65536] = std::max(highest[value % 65536], value);
      }
    };

    world.store.Hold(true);
    for (int round = 0; round < 25; ++round) take(8);  // every PG at the low-water mark
    ASSERT_EQ(world.store.Pending(), std::vector<std::string>{ChunkIdSentryKey(1)});
    ASSERT_TRUE(world.store.CompleteUnansweredLandingLater(0, "Deadline Exceeded"));
    if (lands == Lands::kBeforeTheNextWrite) world.store.LandLate();
    if (lands == Lands::kAfterAnExpansion) {
      std::vector<bool> expanded;
      world.maps.ExpandPersistPGChunkSentry(
          1, 0, 8, [&](uint8_t, uint32_t, uint32_t, bool ok) { expanded.push_back(ok); });
      ASSERT_EQ(world.store.Pending().size(), 1u);
      world.store.Complete(0);
      EXPECT_EQ(expanded, std::vector<bool>{true});
    }
    world.store.Hold(false);
    for (int round = 0; round < 200; ++round) take(64);  // many extensions, each stored
    world.store.LandLate();

    ::store::PoolChunkIDSentry stored;
    ASSERT_TRUE(stored.ParseFromString(world.store.Get(ChunkIdSentryKey(1))));
    ASSERT_EQ(stored.all_chunk_id_sentry_size(), 8);
    for (uint32_t i = 0; i < 8; ++i) {
      EXPECT_GT(highest[i], i + 65536u * 32) << i;  // past the first reserves
      EXPECT_GT(store::qn::GetChunkIdValue(stored.all_chunk_id_sentry(static_cast<int>(i))
                                               .chunk_id_sentry()),
                highest[i])
          << i;
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
