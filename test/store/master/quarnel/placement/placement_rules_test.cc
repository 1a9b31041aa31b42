// The placement rules checked on a given placement (the balance pass's check
// before each move): which disks may take a shard of a PG beside the shards
// it keeps, and how many of its shards a fault domain may hold.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

// One proposed move: the disks that keep their shards of the PG, and the disks that would take the
// others.
struct RuleCase {
  const char* name;
  std::vector<uint32_t> staying;
  std::vector<uint32_t> destinations;
  const char* why;  // "" when allowed
};

// Folds verdict and reason into one string: empty means allowed, and whatever was written to `why`
// is dropped in that case.
std::string Check(PGDistPolicyEngine& engine, const RuleCase& c) {
  std::string why;
  return engine.CheckDestinations(c.staying, c.destinations, &why) ? "" : why;
}

TEST(PlacementRulesTest, DestinationsMustBeChoosableAndInFreeFaultDomains) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot();
  // All four hosts share one rack, which does not matter here: the strategy's fault domain is the
  // host, so only shards within a host count against each other.
  const uint32_t rack = world.AddRack(root);
  std::vector<uint32_t> host(4);
  for (uint32_t& h : host) h = world.AddHost(rack);
  const uint32_t a1 = world.AddDisk(host[0], 1000);
  const uint32_t a2 = world.AddDisk(host[0], 1000);
  const uint32_t b1 = world.AddDisk(host[1], 1000);
  const uint32_t c1 = world.AddDisk(host[2], 1000);
  const uint32_t d1 = world.AddDisk(host[3], 1000);
  // The three unfit disks lie on host[3], where no case has a staying shard. Their refusals
  // therefore come from the disk itself and not from an occupied fault domain.
  const uint32_t d_out = world.AddDisk(host[3], 1000, kDiskOut);
  const uint32_t d_full = world.AddDisk(host[3], 1000, kDiskIn, DiskUp, 99);
  const uint32_t d_down = world.AddDisk(host[3], 1000, kDiskIn, DiskDown);
  // This disk exists in the world but under a second root, so it must be refused just like an id
  // that no disk has.
  const uint32_t elsewhere = world.AddDisk(world.AddHost(world.AddRack(world.AddRoot())), 1000);

  PGDistPolicyEngine engine(world.Env(1));
  ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(2, 1)));
  // Staying and new shards are counted together per host: a2 beside a1 makes 2, and so do a1 and
  // a2 when both are new. A repeated disk is refused as already holding a shard, whether it is in
  // `staying` (b1) or named earlier among the destinations (d1).
  const RuleCase cases[] = {
      {"a free host", {a1, b1}, {d1}, ""},
      {"two free hosts", {a1}, {c1, d1}, ""},
      {"a host the PG holds", {a1, b1}, {a2},
       "would hold 2 shards of the PG, at most 1 allowed"},
      {"two destinations in one host", {b1}, {a1, a2},
       "would hold 2 shards of the PG, at most 1 allowed"},
      {"a disk the PG holds", {a1, b1}, {b1}, "already holds a shard of the PG"},
      {"a disk named twice", {a1}, {d1, d1}, "already holds a shard of the PG"},
      {"an OUT disk", {a1, b1}, {d_out}, "may not take a shard"},
      {"a full disk", {a1, b1}, {d_full}, "may not take a shard"},
      {"a down disk", {a1, b1}, {d_down}, "may not take a shard"},
      {"another root's disk", {a1, b1}, {elsewhere}, "is not below root"},
      {"no such disk", {a1, b1}, {999}, "is not below root"},
  };
  for (const RuleCase& c : cases) {
    const std::string why = Check(engine, c);
    // Allowed cases need an exact comparison, because searching for an empty string succeeds in
    // any text and would let a refusal pass.
    if (std::string(c.why).empty()) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
  }
}

TEST(PlacementRulesTest, AFoldingStrategyTakesUpToTheParityCountOnlyWhileDomainsAreShort) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot();
  const uint32_t rack = world.AddRack(root);
  std::vector<std::vector<uint32_t>> disks(4);
  for (auto& host : disks) {
    const uint32_t id = world.AddHost(rack);
    // Three disks a host leave a free one for the third shard, so that case is refused by the
    // limit and not for want of a disk.
    for (int i = 0; i < 3; ++i) host.push_back(world.AddDisk(id, 1000));
  }
  PGDistPolicyEngine engine(world.Env(1));
  ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(4, 2, kBucketHost, 1)));
  // Four hosts for six shards: two a host.
  const RuleCase folded{"second of host 4",
                        {disks[0][0], disks[0][1], disks[1][0], disks[1][1], disks[3][0]},
                        {disks[3][1]},
                        ""};
  EXPECT_EQ(Check(engine, folded), "");
  // Host 4 already keeps two shards, so one more makes 3, above the parity count of 2. The case's
  // own `why` is not read here; the expected text stands in the check below.
  const RuleCase third{"third of host 4",
                       {disks[0][0], disks[1][0], disks[3][0], disks[3][1]},
                       {disks[3][2]},
                       ""};
  EXPECT_NE(Check(engine, third).find("would hold 3 shards of the PG, at most 2 allowed"),
            std::string::npos);

  // With more hosts than shards a strategy that folds places one a host.
  const uint32_t more_rack = world.AddRack(root);
  // Three hosts bring the count to 7, above the six shards. The same engine, without another Init,
  // must now refuse the move it allowed before, since host 4 would hold 2 shards.
  for (int i = 0; i < 3; ++i) world.AddDisk(world.AddHost(more_rack), 1000);
  EXPECT_NE(Check(engine, folded).find("at most 1 allowed"), std::string::npos);
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
