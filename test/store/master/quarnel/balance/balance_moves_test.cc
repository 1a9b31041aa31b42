// The choice of moves: which PGs a source disk offers and in what order, the
// census thresholds a move must pass, the pace of a pass, folding moves, and
// the placement rules checked again before a move starts.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "balance_world.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

// One host per vdisk, a pool of three replicas across hosts on them, whose
// PGs the test places itself.
class BalanceMovesTest : public ::testing::Test {
 protected:
  void Build(int hosts) {
    root_ = world_.AddRoot(hosts, 1);  // vdisk i on host i
    pool_ = world_.CreatePool("p1", root_);
    world_.pg().FreePGsMemoryByPoolId(pool_);
    balance().pool_strategy_infos()[pool_] = PoolStrategyInfo{3, 0, root_, kBucketHost, 0};
  }
  BalancePolicy& balance() { return *world_.balance; }
  uint32_t AddPG(uint32_t index, const std::vector<uint32_t>& init) {
    world_.AddPG(pool_, index, init);
    return MakePGId(pool_, index);
  }
  static DiskPGInfo Disk(uint32_t disk_id, int32_t diff, std::vector<uint32_t> pgs = {}) {
    DiskPGInfo disk;
    disk.disk_id = disk_id;
    disk.diff = diff;
    disk.pg_list = std::move(pgs);
    disk.actual_pgs = static_cast<int32_t>(disk.pg_list.size() * 100);
    disk.expect_pgs = disk.actual_pgs - diff;
    return disk;
  }
  // FindPGInPool on `census`, which is left as the scan left it.
  std::vector<PgMigration>& Scan(std::vector<DiskPGInfo>& census) {
    balance().FindPGInPool(pool_, census);
    return balance().pg_migrations();
  }

  BalanceWorld world_;
  uint32_t root_ = 0;
  uint8_t pool_ = 0;
};

TEST_F(BalanceMovesTest, AMoveNeedsAWholeShardMissingAndAGapOfTwo) {
  Build(4);
  const struct {
    int32_t source_diff;
    int32_t target_diff;
    bool moved;
  } cases[] = {
      {100, -100, true},    // gap 200
      {99, -100, false},    // gap 199
      {300, -99, false},    // the target lacks less than a shard
      {-100, -300, true},   // between two under-loaded disks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.source_diff) + " -> " + std::to_string(c.target_diff));
    const uint32_t pg = AddPG(0, {1, 2, 3});
    // Only vdisk 4 lies outside the PG's other hosts.
    std::vector<DiskPGInfo> census{Disk(2, 0), Disk(3, 0), Disk(1, c.source_diff, {pg}),
                                   Disk(4, c.target_diff)};
    std::sort(census.begin(), census.end(),
              [](const DiskPGInfo& p, const DiskPGInfo& n) { return p.diff > n.diff; });
    balance().pg_migrations().clear();
    const std::vector<PgMigration>& moves = Scan(census);
    if (c.moved) {
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].pgid, pg);
      EXPECT_EQ(moves[0].src_dst_disks_map, (std::map<uint32_t, uint32_t>{{1, 4}}));
      // The census follows the move; the PG index does not keep it.
      const int32_t source = BalancePolicy::FindDiskPositon(1, census);
      const int32_t target = BalancePolicy::FindDiskPositon(4, census);
      EXPECT_EQ(census[source].diff, c.source_diff - 100);
      EXPECT_TRUE(census[source].pg_list.empty());
      EXPECT_EQ(census[target].diff, c.target_diff + 100);
      EXPECT_EQ(census[target].pg_list, std::vector<uint32_t>{pg});
    } else {
      EXPECT_TRUE(moves.empty());
    }
    EXPECT_EQ(world_.pg().GetPGIdsByVDiskID(4), nullptr);
    world_.pg().FreePGsMemoryByPoolId(pool_);
  }
}

TEST_F(BalanceMovesTest, NothingMovesWhileNoDiskLacksAWholeShard) {
  Build(4);
  const uint32_t pg = AddPG(0, {1, 2, 3});
  std::vector<DiskPGInfo> census{Disk(1, 500, {pg}), Disk(2, 0), Disk(3, 0), Disk(4, -99)};
  LogCapture capture;
  EXPECT_TRUE(Scan(census).empty());
  EXPECT_TRUE(Logged(capture, "no need migration"));
}

TEST_F(BalanceMovesTest, ASourceGivesOnePGAPassAndThePassStopsAtItsLimit) {
  Build(6);
  // Ten PGs on vdisks 1 to 3, each of which could go to 4, 5 or 6.
  std::vector<uint32_t> pgs;
  for (uint32_t i = 0; i < 10; ++i) pgs.push_back(AddPG(i, {1, 2, 3}));
  std::vector<DiskPGInfo> census{Disk(1, 1000, pgs), Disk(2, 900, pgs), Disk(3, 800, pgs),
                                 Disk(4, -900), Disk(5, -900), Disk(6, -900)};
  std::vector<DiskPGInfo> all = census;
  EXPECT_EQ(Scan(all).size(), 3u);  // one per source, three sources
  std::set<uint32_t> sources;
  for (const PgMigration& move : balance().pg_migrations()) {
    sources.insert(move.src_dst_disks_map.begin()->first);
  }
  EXPECT_EQ(sources, (std::set<uint32_t>{1, 2, 3}));

  for (uint32_t limit : {1u, 0u}) {
    balance().pg_migrations().clear();
    balance().set_max_migration_pg(limit);
    std::vector<DiskPGInfo> limited = census;
    EXPECT_EQ(Scan(limited).size(), 1u) << limit;
  }

  // A source that gives nothing does not count toward the limit.
  balance().pg_migrations().clear();
  balance().set_max_migration_pg(1);
  const uint32_t elsewhere = AddPG(20, {2, 3, 4});
  std::vector<DiskPGInfo> first_gives_nothing{Disk(1, 1000, {elsewhere}), Disk(2, 900, pgs),
                                              Disk(5, -900), Disk(6, -900)};
  ASSERT_EQ(Scan(first_gives_nothing).size(), 1u);
  EXPECT_EQ(balance().pg_migrations()[0].src_dst_disks_map.begin()->first, 2u);
}

TEST_F(BalanceMovesTest, APGMovesOnceAPass) {
  Build(5);
  const uint32_t pg = AddPG(0, {1, 2, 3});
  balance().pg_migrations().push_back(PgMigration{pg, {{2, 5}}});
  std::vector<DiskPGInfo> census{Disk(1, 500, {pg}), Disk(2, 0), Disk(3, 0), Disk(4, -500),
                                 Disk(5, -500)};
  EXPECT_EQ(Scan(census).size(), 1u);  // the one it had
}

TEST_F(BalanceMovesTest, CandidatesComeByShardPositionLargestGroupFirst) {
  Build(4);
  // Vdisk 1 holds positions 2, 0, 1, 2, 1 of five PGs, and a migration
  // shard of a sixth.
  const uint32_t a = AddPG(0, {2, 3, 1});
  const uint32_t b = AddPG(1, {1, 2, 3});
  const uint32_t c = AddPG(2, {2, 1, 3});
  const uint32_t d = AddPG(3, {3, 2, 1});
  const uint32_t e = AddPG(4, {3, 1, 2});
  PGInfo* f = world_.AddPG(pool_, 5, {2, 3, 4});
  f->migration_set.emplace(1, std::make_unique<ShardInfo>(1, f->pg_id, 1, MSS_UPMGR,
                                                          kMigrationShardFSM, 0, 0, 0));
  std::vector<uint32_t> sorted;
  balance().SortPGByPos(1, {a, b, c, d, e, f->pg_id, MakePGId(pool_, 99)}, sorted);
  EXPECT_EQ(sorted, (std::vector<uint32_t>{c, e, a, d, b}));
}

// Hosts of three vdisks (vdisks 3h-2 to 3h on host h), a placement engine of
// EC 4+2 across hosts that folds, and a PG with two shards on each of the
// first three hosts.
class BalanceFoldingTest : public ::testing::Test {
 protected:
  void Build(int hosts) {
    root_ = world_.AddRoot(hosts, 3);
    StrategyInfo ec;
    ec.data_num = 4;
    ec.crc_num = 2;
    ec.min_authority_size = 4;
    ec.folding_size = 1;
    PlacementEnv env;
    env.topology = world_.topology.GetTopo();
    env.pg_index = &world_.pg();
    env.random_seed = 5;
    engine_ = std::make_unique<PGDistPolicyEngine>(env);
    ASSERT_TRUE(engine_->Init(root_, kPGDistRandom, {{1, ec}}));
    pg_ = world_.AddPG(3, 0, init_)->pg_id;
  }
  BalancePolicy& balance() { return *world_.balance; }
  // A census that counts every vdisk `diff` from its share.
  std::vector<DiskPGInfo> Census(int32_t diff) {
    std::vector<DiskPGInfo> census;
    for (uint32_t vdisk : world_.vdisks) {
      DiskPGInfo disk;
      disk.disk_id = vdisk;
      disk.diff = diff;
      census.push_back(disk);
    }
    return census;
  }
  // The folding scan's call, under the topology's lock as the scan holds it.
  bool Choose(const std::vector<uint32_t>& sources, const std::vector<DiskPGInfo>& census) {
    std::shared_lock<std::shared_mutex> lock(world_.topo().rwlock());
    return balance().ChoiceMoreDisk(engine_.get(), pg_, sources, census);
  }

  BalanceWorld world_;
  uint32_t root_ = 0;
  const std::vector<uint32_t> init_{1, 2, 4, 5, 7, 8};
  uint32_t pg_ = 0;
  std::unique_ptr<PGDistPolicyEngine> engine_;
};

TEST_F(BalanceFoldingTest, ThreeFaultDomainsCannotFoldSixShardsWithTwoParity) {
  Build(3);
  LogCapture capture;
  EXPECT_FALSE(Choose({1, 2}, Census(-100)));
  EXPECT_TRUE(Logged(capture,
                     "auto folding error: policy shard_cnt(6), but fault_domain_cnt(3), "
                     "parity_cnt(2)."));
  EXPECT_TRUE(balance().pg_migrations().empty());
}

TEST_F(BalanceFoldingTest, FourFaultDomainsFoldAndTheCrowdedShardsMoveTogether) {
  Build(4);
  // The two shards of host 1 move at once, each to a disk below its share.
  ASSERT_TRUE(Choose({1, 2}, Census(-1)));
  ASSERT_EQ(balance().pg_migrations().size(), 1u);
  const PgMigration& move = balance().pg_migrations()[0];
  EXPECT_EQ(move.pgid, pg_);
  ASSERT_EQ(move.src_dst_disks_map.size(), 2u);
  std::map<uint32_t, int> per_host{{world_.DomainOf(4), 2}, {world_.DomainOf(7), 2}};
  for (const auto& [source, target] : move.src_dst_disks_map) {
    EXPECT_TRUE(source == 1 || source == 2);
    EXPECT_EQ(std::count(init_.begin(), init_.end(), target), 0);
    EXPECT_LE(++per_host[world_.DomainOf(target)], 2);  // the parity count per host
  }

  // A destination at its share turns the whole move down.
  balance().pg_migrations().clear();
  EXPECT_FALSE(Choose({1, 2}, Census(0)));
  EXPECT_TRUE(balance().pg_migrations().empty());
}

// The placement rules are checked again right before a move starts: a PG
// whose migration to a host is under way gets no second shard on that host.
// The refused move leaves the plan, so the pool's turn ends instead of the
// pool staying current for ever (and expansion and the other pools waiting
// for it).
TEST_F(BalanceMovesTest, APassNeverStartsAMoveThePlacementRulesForbid) {
  root_ = world_.AddRoot(3, 1);  // vdisks 1..3 on hosts 1..3
  const std::vector<uint32_t> host4 = world_.AddHost(world_.RackOf(root_), 2);  // 4 and 5
  pool_ = world_.CreatePool("p1", root_);
  world_.pg().FreePGsMemoryByPoolId(pool_);
  PGInfo* migrating = world_.AddPG(pool_, 0, {1, 2, 3});
  migrating->migration_set.emplace(
      4, std::make_unique<ShardInfo>(4, migrating->pg_id, 1, MSS_UPMGR, kMigrationShardFSM, 0, 0, 0));
  world_.pg().InsertVDiskIDPGID(4, migrating->pg_id);
  world_.AddPG(pool_, 1, {1, 2, 3});

  // Six shards on five equal disks: 120 each. Vdisks 1 to 3 are 80 over,
  // vdisk 5 is 120 under, and PG 0 is the first candidate of each; vdisk 5 is
  // the heaviest disk outside the PG's init hosts.
  LogCapture capture;
  balance().ToExcute();
  std::ostringstream chosen;
  chosen << "migration pgid=" << PGIDFormatter(migrating->pg_id) << ", [";
  EXPECT_TRUE(Logged(capture, chosen.str()));
  EXPECT_TRUE(Logged(capture, "->5] refused by the placement rules"));
  EXPECT_TRUE(Logged(capture, "would hold 2 shards of the PG"));
  EXPECT_TRUE(balance().pg_migrations().empty());
  EXPECT_EQ(balance().balanced_pools(), std::vector<uint8_t>{pool_});
  EXPECT_EQ(balance().cur_pool_id(), 0);
  // No migration shard was added on 5.
  EXPECT_EQ(migrating->migration_set.size(), 1u);
  EXPECT_EQ(world_.pg().GetPGIdsByVDiskID(5), nullptr);
  EXPECT_TRUE(world_.PGsSharingAHost(pool_).empty());
  (void)host4;
}

}  // namespace
}  // namespace dovex::orvo::testing
