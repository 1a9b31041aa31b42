// The pool registry and its record: free ids, the pool-list encoding and
// decoding, start-up, and the lookups other subsystems use.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "pool_world.h"
#include "store/master/quarnel/pool/pool_text.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::kPoolListKey;
using store::qn::PoolContext;
using store::qn::StrategyInfo;

// A stored list of pools with these ids (names "p<id>"), one strategy level.
std::string StoredList(const std::vector<uint32_t>& ids, uint64_t max_version = 9) {
  ::master_etcd::PoolInfoList list;
  // Each pool below takes its id as its version, so the default of 9 covers ids up to 9. A list
  // with a larger id only suits InstallPoolList, because Init refuses a version above max_version.
  list.set_max_version(max_version);
  for (const uint32_t id : ids) {
    ::master_etcd::PoolInfermation* pool = list.add_pool_list();
    pool->set_name("p" + std::to_string(id));
    pool->set_pool_id(id);
    pool->set_pool_type(1);
    // Available and total are both 8, so raising the first to 9 or clearing the second is enough
    // to break the rule that available never exceeds total.
    pool->set_available_pg_cnt(8);
    pool->set_total_pg_cnt(8);
    // 134217728 is 128 * 1024 * 1024, the one chunk size start-up accepts.
    pool->set_chunk_size(134217728);
    pool->set_version(id);
    ::master_etcd::PStrategyGroup* group = pool->add_strategy_group();
    group->set_number(0);
    ::master_etcd::PStrategyInfo* level = group->add_strategy_infos();
    level->set_level(1);
    level->set_data_num(4);
    level->set_crc_num(2);
  }
  return list.SerializeAsString();
}

// Puts the pools of a stored list's `value` into the registry.
void Install(PoolWorld& world, const std::string& value) {
  ::master_etcd::PoolInfoList list;
  // A failed ASSERT returns from this helper only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop their own test as well.
  ASSERT_TRUE(list.ParseFromString(value));
  // This fills the registry directly, without the store and without the checks Init makes on a
  // stored record.
  world.pools.InstallPoolList(list);
}

// Returns the ids in stored order, so a comparison with its result checks the order of the pools
// too. It uses EXPECT because an ASSERT cannot return from a function that has a value to give
// back.
std::vector<uint32_t> IdsOf(const std::string& value) {
  ::master_etcd::PoolInfoList list;
  EXPECT_TRUE(list.ParseFromString(value));
  std::vector<uint32_t> ids;
  for (const auto& pool : list.pool_list()) ids.push_back(pool.pool_id());
  return ids;
}

// The search starts one above the highest id handed out, wraps after 255 and gives 0 when nothing
// is free. With 1 and 3 stored and the mark at 3 the answer is 4, although 2 is free; with the
// mark at 0 the same registry gives 2.
TEST(PoolManagerTest, FreeIdsAreHandedOutCyclically) {
  std::vector<uint32_t> all_but_7;
  std::vector<uint32_t> all;
  std::vector<uint32_t> from_11;
  // A pool id is a nonzero byte, so 1 to 255 is the whole range and `all` leaves nothing to hand
  // out.
  for (uint32_t id = 1; id <= 255; ++id) {
    all.push_back(id);
    if (id != 7) all_but_7.push_back(id);
    if (id >= 11) from_11.push_back(id);
  }
  const struct {
    const char* name;
    std::vector<uint32_t> stored;
    uint32_t max_poolid;
    uint32_t free_id;
  } cases[] = {
      {"empty registry", {}, 0, 1},
      {"pool 2 deleted below the last created", {1, 3}, 3, 4},
      {"after a restart the lowest free id comes first", {1, 3}, 0, 2},
      {"wraps to a free id below the mark", all_but_7, 255, 7},
      {"every id taken", all, 255, 0},
      {"wraps when every id above the mark is taken", from_11, 10, 1},
  };
  for (const auto& c : cases) {
    PoolWorld world;
    ASSERT_NO_FATAL_FAILURE(Install(world, StoredList(c.stored))) << c.name;
    // Set after the install, so that the search starts from the mark of the case. With ids 11 to
    // 255 taken and the mark at 10, it passes all of them and wraps to 1.
    world.pools.SetMaxPoolidDebug(c.max_poolid);
    EXPECT_EQ(world.pools.GetNotUsedPoolId(), c.free_id) << c.name;
  }
}

// EncodePoolInfo writes the registry's pools without the one left out, then appends the pool put.
// An update therefore passes the same id twice: putting 3 and leaving out 3 turns 1, 3, 7 into 1,
// 7, 3. A deletion only leaves out and a creation only puts.
TEST(PoolManagerTest, PoolListPutsTheChangedPoolLastAndLeavesOneOut) {
  PoolWorld world;
  ASSERT_NO_FATAL_FAILURE(Install(world, StoredList({1, 3, 7}, 5)));
  PoolContext changed;
  ASSERT_TRUE(world.pools.GetPoolContextByPoolId(3, &changed));
  PoolContext created;
  created.pool_id_ = 9;
  const struct {
    const PoolContext* put;
    // 0 leaves out nothing, as no pool has that id.
    uint8_t left_out;
    std::vector<uint32_t> stored;
  } cases[] = {
      {&changed, 3, {1, 7, 3}},
      {nullptr, 7, {1, 3}},
      {&created, 0, {1, 3, 7, 9}},
  };
  for (const auto& c : cases) {
    std::string value;
    ASSERT_EQ(world.pools.EncodePoolInfo(c.put, c.left_out, &value), 0);
    EXPECT_EQ(IdsOf(value), c.stored);
    ::master_etcd::PoolInfoList list;
    ASSERT_TRUE(list.ParseFromString(value));
    // Encoding carries the registry's max_version over as it is; it hands out no new version.
    EXPECT_EQ(list.max_version(), 5u);
  }
}

TEST(PoolManagerTest, DecodingKeepsTheRecordsRules) {
  PoolWorld world;
  ::master_etcd::PoolInfoList list;
  list.set_max_version(4);
  ::master_etcd::PoolInfermation* pool = list.add_pool_list();
  pool->set_name("pool1");
  pool->set_pool_id(1);
  pool->set_topo_id(4294967295u);  // a signed -1 as its bit pattern
  // Both groups carry number 0, so the decoder has to settle which of the two is kept.
  for (uint32_t number : {0u, 0u}) {
    ::master_etcd::PStrategyGroup* group = pool->add_strategy_group();
    group->set_number(number);
    // Both levels of a group are level 1, so one must replace the other.
    for (uint32_t data : {4u, 6u}) {
      ::master_etcd::PStrategyInfo* level = group->add_strategy_infos();
      level->set_level(1);
      // The comparison by address tells the first group from the second. The data counts become 4
      // and 6 in the first group, 14 and 16 in the second, so the single value that survives shows
      // which group and which level won.
      level->set_data_num(data + (group == pool->mutable_strategy_group(0) ? 0 : 10));
      level->set_folding_size(4294967295u);  // 255 sign-extended
    }
  }
  world.pools.InstallPoolList(list);
  PoolContext loaded;
  ASSERT_TRUE(world.pools.GetPoolContextByPoolId(1, &loaded));
  EXPECT_EQ(world.pools.max_version(), 4u);
  EXPECT_EQ(loaded.topo_id_, -1);
  ASSERT_EQ(loaded.pool_strategy_.size(), 1u);
  // The two entries for level 1 collapse into one, keyed by the level number and not by position.
  ASSERT_EQ(loaded.pool_strategy_[0].size(), 1u);
  // The later level of a group wins, the first group of a number wins.
  EXPECT_EQ(loaded.pool_strategy_[0][1].data_num, 6);
  EXPECT_EQ(loaded.pool_strategy_[0][1].folding_size, -1);
  EXPECT_EQ(world.pools.IsExistPool("pool1"), 1);
  // Names are compared with case.
  EXPECT_EQ(world.pools.IsExistPool("Pool1"), 0);

  // And back: the folding byte is stored sign-extended.
  std::string value;
  // With no pool to put and none to leave out, this encodes the registry just as it was loaded.
  ASSERT_EQ(world.pools.EncodePoolInfo(nullptr, 0, &value), 0);
  ::master_etcd::PoolInfoList saved;
  ASSERT_TRUE(saved.ParseFromString(value));
  EXPECT_EQ(saved.pool_list(0).strategy_group(0).strategy_infos(0).folding_size(), 4294967295u);
  EXPECT_EQ(saved.pool_list(0).topo_id(), 4294967295u);
}

// A pool list the store cannot give, or one this master never writes,
// stops start-up with the line that names it: the next step would take
// every pool the list does not name for a deleted one.
TEST(PoolManagerTest, StartUpStopsOnAPoolListItCannotTrust) {
  // Starts from a list that start-up accepts and changes one thing, so a refusal can only come
  // from that edit.
  const auto edited = [](const std::function<void(::master_etcd::PoolInfoList*)>& edit) {
    ::master_etcd::PoolInfoList list;
    EXPECT_TRUE(list.ParseFromString(StoredList({1, 2}, 5)));
    edit(&list);
    return list.SerializeAsString();
  };
  ::store::DBCDMapInfo map;  // another record's bytes
  // Protobuf bytes carry field numbers but no message name, so this record can parse as a pool
  // list. It is told apart by the fields the pool messages do not know.
  map.set_cdmap_ver(3);
  map.mutable_pool_info()->set_pool_id(1);
  map.mutable_pool_info()->set_pool_name("p1");
  const std::string kCopy = ": put back a copy of it (etcdctl get output, a backup)";
  const struct {
    const char* name;
    // No record and an empty record are different cases: the first is a normal first start, the
    // second is refused.
    std::optional<std::string> stored;  // none: no record
    bool fail_reads;
    std::string failure;  // "" when start-up goes on
  } cases[] = {
      {"first start: no record, no pools", std::nullopt, false, ""},
      {"a list as this master writes it", StoredList({1, 2}, 5), false, ""},
      {"a store that fails the read", std::nullopt, true,
       std::string("the store failed the read of ") + kPoolListKey},
      {"junk", "not a pool list", false,
       std::string(kPoolListKey) + " does not parse as a pool list" + kCopy},
      {"an empty value", "", false,
       std::string(kPoolListKey) + " is empty, which this master never writes" + kCopy},
      {"a map's bytes", map.SerializeAsString(), false,
       std::string(kPoolListKey) + " holds fields this master never writes (field 1 of "
                                   "PoolInfermation)" + kCopy},
      {"no version handed out", StoredList({1}, 0), false,
       std::string(kPoolListKey) + " has handed out no pool version (max_version 0)" + kCopy},
      {"a pool of id 0", StoredList({0, 1}, 5), false, "holds pool id 0, which names no pool"},
      {"a pool twice", StoredList({1, 1}, 5), false, "holds pool(1) twice"},
      {"a pool without a name",
       edited([](auto* list) { list->mutable_pool_list(1)->clear_name(); }), false,
       "holds pool(2) without a name"},
      {"a version beyond those handed out", StoredList({1, 2}, 1), false,
       "holds pool(2) of version 2, beyond the versions it handed out (1)"},
      {"no PG count", edited([](auto* list) { list->mutable_pool_list(0)->set_total_pg_cnt(0); }),
       false, "holds pool(1) with 8 available PGs of a PG count of 0"},
      {"more available PGs than its count",
       edited([](auto* list) { list->mutable_pool_list(1)->set_available_pg_cnt(9); }), false,
       "holds pool(2) with 9 available PGs of a PG count of 8"},
      {"a chunk size no pool has",
       edited([](auto* list) { list->mutable_pool_list(0)->set_chunk_size(4096); }), false,
       "holds pool(1) of chunk size 4096, not the 134217728 of every pool"},
      {"a type that names none",
       edited([](auto* list) { list->mutable_pool_list(0)->set_pool_type(9); }), false,
       "holds pool(1) of type 9, which names no pool type"},
      {"a policy without its levels",
       edited([](auto* list) {
         // The policy's only level becomes 2, which leaves level 1 missing.
         list->mutable_pool_list(0)->mutable_strategy_group(0)->mutable_strategy_infos(0)
             ->set_level(2);
       }),
       false, "holds pool(1) without the levels 1 to n of its policy 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolWorld world;
    if (c.stored) world.store.Put(kPoolListKey, *c.stored);
    world.store.FailReads(c.fail_reads);
    std::string failure;
    // Init must succeed exactly for the cases that name no failure.
    EXPECT_EQ(world.pools.Init(&failure), c.failure.empty());
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    // Pool 1 is in the registry only after a start-up that went on with a record. A refused list
    // installs none of its pools, even where pool 1 itself is sound, as in the list that also
    // holds id 0.
    EXPECT_EQ(world.pools.IsExistPool(1), c.failure.empty() && c.stored.value_or("") != "");
  }
}

// The count becomes the larger of the stored one and the PGs registered: pool 1 goes from 8 to 12,
// while pool 2 keeps 8 although only 6 are there.
TEST(PoolManagerTest, StartUpRaisesPGCountsToWhatTheRegistryHolds) {
  PoolWorld world;
  world.store.Put(kPoolListKey, StoredList({1, 2}));  // 8 PGs each
  // The PGs have to be registered before Init, which compares the stored counts with them.
  for (uint32_t index = 0; index < 12; ++index) world.pgs.AddPG(1, index);
  for (uint32_t index = 0; index < 6; ++index) world.pgs.AddPG(2, index);
  ASSERT_TRUE(world.pools.Init());
  PoolContext pool;
  ASSERT_TRUE(world.pools.GetPoolContextByPoolId(1, &pool));
  EXPECT_EQ(pool.available_pg_cnt_, 12u);
  ASSERT_TRUE(world.pools.GetPoolContextByPoolId(2, &pool));
  EXPECT_EQ(pool.available_pg_cnt_, 8u);
  // Loading pools does not move the mark of the last id handed out, so after a restart the search
  // for a free id begins at 1 again.
  EXPECT_EQ(world.pools.max_poolid(), 0u);
}

TEST(PoolManagerTest, SomeInfoMultipliesTheDataShardsOfThePoolsPolicy) {
  PoolWorld world;
  ASSERT_NO_FATAL_FAILURE(Install(world, StoredList({1})));
  std::string name;
  uint64_t version = 0;
  uint32_t product = 0;
  ASSERT_TRUE(world.pools.GetPoolSomeInfoByPoolId(1, &name, &version, &product));
  EXPECT_EQ(name, "p1");
  // The policy has one level of 4 data and 2 crc shards; only the data count enters the product,
  // which gives 4.
  EXPECT_EQ(product, 4u);
  EXPECT_FALSE(world.pools.GetPoolSomeInfoByPoolId(2, &name, &version, &product));
  world.pools.SetAvailPgCnt(2, 5);  // no pool: nothing happens
  EXPECT_FALSE(world.pools.IsExistPool(2));
}

// Text is refused as a whole if it has stray characters or its number is out of range, and is
// never cut down to fit. Cut to a byte, 257 would pass for pool 1, and so would 4294967297.
TEST(PoolTextTest, NumbersAreTakenWholeOrNotAtAll) {
  const struct {
    const char* text;
    bool pool_id_ok;
    uint8_t pool_id;
  } pool_ids[] = {{"7", true, 7},     {"255", true, 255}, {"007", true, 7},  {"0", false, 0},
                  {"256", false, 0},  {"257", false, 0},  {"7abc", false, 0}, {" 7", false, 0},
                  {"", false, 0},     {"-1", false, 0},   {"4294967297", false, 0}};
  for (const auto& c : pool_ids) {
    uint8_t id = 0;
    EXPECT_EQ(store::qn::ParsePoolIdText(c.text, &id), c.pool_id_ok) << c.text;
    // The id is compared only after a success; what a refused text leaves in it is not laid down
    // here.
    if (c.pool_id_ok) {
      EXPECT_EQ(id, c.pool_id) << c.text;
    }
  }
  const struct {
    const char* text;
    bool supported;
  } sizes[] = {{"128M", true},  {"128m", true},   {"131072K", true}, {"134217728", true},
               {"128MB", false}, {"0.125G", false}, {"1G", false},     {"256M", false},
               {"4224M", false}, {"M", false},      {"", false},
               {"18014398509481984M", false}};  // beyond 64 bits once scaled
  // 131072K is 128M in other units. 4224M is 4096M + 128M, so a size cut to 32 bits would wrongly
  // look like 128M.
  for (const auto& c : sizes) {
    EXPECT_EQ(store::qn::IsSupportedChunkSizeText(c.text), c.supported) << c.text;
  }
  int32_t value = 0;
  // The lowest 32-bit value is still accepted, while 2147483648 is one past the highest and is
  // refused.
  EXPECT_TRUE(store::qn::ParseInt32Text("-2147483648", &value));
  EXPECT_EQ(value, INT32_MIN);
  EXPECT_FALSE(store::qn::ParseInt32Text("2147483648", &value));
}

}  // namespace
}  // namespace dovex::orvo::testing
