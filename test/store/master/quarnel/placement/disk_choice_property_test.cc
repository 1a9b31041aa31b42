// The choice of a PG's disks over random trees: what must hold of every
// choice, whatever the draws.

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

constexpr uint32_t kPool = 3;

// What a random tree holds of each disk.
struct DiskFacts {
  uint32_t host = 0;
  uint32_t rack = 0;
  bool choosable = false;  // IN, up and not full
};

// A root of 1 to 4 racks of 1 to 5 hosts of 1 to 4 disks; about a quarter of
// the disks are down, dead, OUT, in maintenance, full, persisting or unknown
// to the disk manager.
std::map<uint32_t, DiskFacts> RandomTree(PlacementWorld& world, std::mt19937& gen, uint32_t* root) {
  const auto pick = [&gen](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(gen);
  };
  std::map<uint32_t, DiskFacts> disks;
  *root = world.AddRoot();
  const uint32_t racks = pick(1, 4);
  for (uint32_t r = 0; r < racks; ++r) {
    const uint32_t rack = world.AddRack(*root);
    const uint32_t hosts = pick(1, 5);
    for (uint32_t h = 0; h < hosts; ++h) {
      const uint32_t host = world.AddHost(rack);
      const uint32_t count = pick(1, 4);
      for (uint32_t d = 0; d < count; ++d) {
        const int64_t capacity = 500 * pick(1, 4);
        DiskFacts facts{host, rack, false};
        uint32_t disk_id = 0;
        switch (pick(0, 11)) {
          case 0: disk_id = world.AddDisk(host, capacity, kDiskIn, DiskDown); break;
          case 1: disk_id = world.AddDisk(host, capacity, kDiskIn, DiskDead); break;
          case 2: disk_id = world.AddDisk(host, capacity, kDiskOut); break;
          case 3: disk_id = world.AddDisk(host, capacity, kDiskMaintain); break;
          case 4: disk_id = world.AddDisk(host, capacity, kDiskIn, DiskUp, 99); break;  // full
          case 5: disk_id = world.AddDisk(host, capacity, kDiskIn, PersistingForUp); break;
          case 6: disk_id = world.AddDisk(host, capacity, kDiskIn, DiskUp, 0, false); break;
          default:
            disk_id = world.AddDisk(host, capacity, kDiskIn, DiskUp, pick(0, 98));
            facts.choosable = true;
        }
        disks[disk_id] = facts;
      }
    }
  }
  return disks;
}

uint32_t DomainOf(const DiskFacts& facts, uint32_t disk_id, BucketType fault_domain) {
  switch (fault_domain) {
    case kBucketRack: return facts.rack;
    case kBucketHost: return facts.host;
    default: return disk_id;
  }
}

struct StrategyCase {
  uint8_t data_num;
  uint8_t crc_num;
  BucketType fault_domain;
};

// Without folding: the chosen disks are eligible, distinct, neither current
// nor excluded, one per fault domain that holds none of the PG's disks, and
// as many as wanted or as such domains have an eligible disk left.
TEST(DiskChoicePropertyTest, EveryChoiceKeepsItsFaultDomainsAndEligibility) {
  const StrategyCase strategies[] = {
      {1, 2, kBucketHost}, {4, 2, kBucketHost}, {2, 1, kBucketRack}, {4, 2, kBucketDisk}};
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    for (const StrategyCase& strategy : strategies) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << int{strategy.data_num} << "+"
                                        << int{strategy.crc_num} << " over "
                                        << BucketType2Str(strategy.fault_domain));
      std::mt19937 gen(seed);
      PlacementWorld world;
      uint32_t root = 0;
      const std::map<uint32_t, DiskFacts> disks = RandomTree(world, gen, &root);
      std::vector<uint32_t> all_ids;
      std::set<uint32_t> domains;
      for (const auto& [id, facts] : disks) {
        all_ids.push_back(id);
        domains.insert(DomainOf(facts, id, strategy.fault_domain));
      }
      PGDistPolicyEngine engine(world.Env(seed));
      ASSERT_TRUE(engine.Init(root, kPGDistRandom,
                              OneLevel(strategy.data_num, strategy.crc_num, strategy.fault_domain)));
      const uint32_t shard_cnt = engine.GetShardCnt();

      for (uint32_t index = 0; index < 40; ++index) {
        const uint32_t pg_id = kPool << 24 | index;
        // Some of the PG's disks already placed, some others excluded.
        std::vector<uint32_t> shuffled = all_ids;
        std::shuffle(shuffled.begin(), shuffled.end(), gen);
        const uint32_t cur_cnt = std::uniform_int_distribution<uint32_t>(0, 2)(gen);
        const uint32_t excluded_cnt = std::uniform_int_distribution<uint32_t>(0, 3)(gen);
        std::vector<uint32_t> cur(shuffled.begin(),
                                  shuffled.begin() + std::min<size_t>(cur_cnt, shuffled.size()));
        std::vector<uint32_t> excluded(
            shuffled.begin() + cur.size(),
            shuffled.begin() + std::min<size_t>(cur.size() + excluded_cnt, shuffled.size()));
        const uint32_t wanted = std::uniform_int_distribution<uint32_t>(0, shard_cnt)(gen);

        std::vector<uint32_t> out{999999};
        const uint32_t chosen = engine.GetExcludePGDiskSet(pg_id, cur, excluded, wanted, &out);
        ASSERT_EQ(chosen, out.size());

        std::set<uint32_t> used_domains;
        for (uint32_t id : cur) used_domains.insert(DomainOf(disks.at(id), id, strategy.fault_domain));
        std::set<uint32_t> open_domains;  // with an eligible disk the choice may take
        for (const auto& [id, facts] : disks) {
          const uint32_t domain = DomainOf(facts, id, strategy.fault_domain);
          const bool free = std::find(excluded.begin(), excluded.end(), id) == excluded.end() &&
                            std::find(cur.begin(), cur.end(), id) == cur.end();
          if (facts.choosable && free && used_domains.count(domain) == 0) open_domains.insert(domain);
        }
        const bool refused = domains.size() <= 1 || shard_cnt > domains.size();
        const uint32_t expected =
            refused ? 0 : std::min<uint32_t>(wanted, static_cast<uint32_t>(open_domains.size()));
        EXPECT_EQ(chosen, expected) << "pg " << index << ", wanted " << wanted;

        std::set<uint32_t> distinct(out.begin(), out.end());
        EXPECT_EQ(distinct.size(), out.size());
        for (uint32_t id : out) {
          ASSERT_EQ(disks.count(id), 1u) << id;
          EXPECT_TRUE(disks.at(id).choosable) << "disk " << id << " is not eligible";
          EXPECT_EQ(std::count(cur.begin(), cur.end(), id), 0) << id;
          EXPECT_EQ(std::count(excluded.begin(), excluded.end(), id), 0) << id;
          EXPECT_TRUE(used_domains.insert(DomainOf(disks.at(id), id, strategy.fault_domain)).second)
              << "a second shard in the fault domain of disk " << id;
        }
        // As the PG core records the new shards.
        for (uint32_t id : out) world.pg_index.Add(id, pg_id);
      }
    }
  }
}

// With folding, a fault domain takes up to the parity count of the PG's
// shards, current ones included.
TEST(DiskChoicePropertyTest, FoldedChoicesStayWithinTheParityCountPerDomain) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 gen(seed);
    PlacementWorld world;
    // 4 hosts of 2 to 4 disks, all eligible: 6 shards fold onto 3 of them.
    const uint32_t root = world.AddRoot(kBucketHost);
    std::map<uint32_t, uint32_t> host_of;
    for (uint32_t h = 0; h < 4; ++h) {
      const uint32_t host = world.AddHost(root, kBucketRoot);
      const uint32_t count = std::uniform_int_distribution<uint32_t>(2, 4)(gen);
      for (uint32_t d = 0; d < count; ++d) host_of[world.AddDisk(host, 1000)] = host;
    }
    PGDistPolicyEngine engine(world.Env(seed));
    ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(4, 2, kBucketHost, 1)));
    for (uint32_t index = 0; index < 30; ++index) {
      const uint32_t pg_id = kPool << 24 | index;
      std::vector<uint32_t> out;
      ASSERT_EQ(engine.GetPGDiskSet(pg_id, {}, 6, &out), 6u);
      std::map<uint32_t, int> per_host;
      for (uint32_t id : out) ++per_host[host_of.at(id)];
      EXPECT_EQ(std::set<uint32_t>(out.begin(), out.end()).size(), 6u);
      for (const auto& [host, count] : per_host) EXPECT_LE(count, 2) << "host " << host;
      for (uint32_t id : out) world.pg_index.Add(id, pg_id);

      // A replacement for one lost shard: folding again leaves out the one
      // host without a shard of the PG, so only the lost shard's host can
      // take it, when it has a disk to spare.
      const uint32_t lost = out[index % out.size()];
      std::vector<uint32_t> cur;
      for (uint32_t id : out) {
        if (id != lost) cur.push_back(id);
      }
      uint32_t spare = 0;
      for (const auto& [id, host] : host_of) {
        if (host == host_of.at(lost) && std::count(out.begin(), out.end(), id) == 0) ++spare;
      }
      std::vector<uint32_t> replacement;
      ASSERT_EQ(engine.GetExcludePGDiskSet(pg_id, cur, {lost}, 1, &replacement),
                spare > 0 ? 1u : 0u);
      if (replacement.empty()) continue;
      EXPECT_EQ(host_of.at(replacement[0]), host_of.at(lost));
      EXPECT_EQ(std::count(out.begin(), out.end(), replacement[0]), 0);
    }
  }
}

// The same seed gives the same choices; the draws come from the engine's seed.
TEST(DiskChoicePropertyTest, AFixedSeedReproducesEveryChoice) {
  const auto run = [](uint64_t seed) {
    PlacementWorld world;
    const uint32_t root = world.AddRegularRoot(3, 4, 3, 1000);
    PGDistPolicyEngine engine(world.Env(seed));
    EXPECT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(4, 2)));
    std::vector<uint32_t> all;
    for (uint32_t index = 0; index < 50; ++index) {
      std::vector<uint32_t> out;
      engine.GetPGDiskSet(kPool << 24 | index, {}, 6, &out);
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
