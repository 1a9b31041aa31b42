// The protection strategies of roots: the rules of "policy add", removal and
// what the default group holds.
#include <mutex>
#include <sstream>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "store/master/quarnel/topology/strategy_rules.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TopologyWorld;

// A REP policy 5 on root `root`, changed by `overrides`.
TopologyArgs PolicyArgs(uint32_t root, const TopologyArgs& overrides) {
  // The base set sits at the upper edge of one rule: degrade_size 3 equals data_num 1 + crc_num 2,
  // so raising it to 4 alone is refused. It has no EC_type, which lets a case try EC without one.
  TopologyArgs args = {{"topoid", std::to_string(root)}, {"policy_number", "5"},
                       {"level", "1"},                   {"fault_domain", "Host"},
                       {"protect_policy", "REP"},        {"wr_policy", "consistent"},
                       {"data_num", "1"},                {"crc_num", "2"},
                       {"degrade_size", "3"},            {"stripe_unit_size", "4K"}};
  // An override replaces a key of the base set or adds one that isn't there, such as EC_type or
  // auto_folding.
  for (const auto& [key, value] : overrides) args[key] = value;
  return args;
}

// Runs each set of arguments through AddPolicy on a root and compares the exact refusal text, so a
// case also fixes which rule answers first when several are broken.
TEST(StrategyTest, PolicyRules) {
  TopologyWorld world;
  const uint32_t x86 = world.AddRoot("x86root");
  const uint32_t arm = world.AddRoot("armroot");
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  // Only this root is marked arm; the other keeps its default, which the refusal of hec reports as
  // x86.
  ASSERT_EQ(topo.SetFramework(arm, "arm"), kTopoOk);
  const TopologyArgs ec = {{"protect_policy", "EC"}, {"EC_type", "van"}};

  struct Case {
    uint32_t root;
    TopologyArgs overrides;
    std::string refusal;  // "" when accepted
  };
  // Starts from the EC arguments and lets the case's own entries win, so a case can still change
  // EC_type.
  const auto with = [&ec](TopologyArgs extra) {
    TopologyArgs args = ec;
    for (const auto& [key, value] : extra) args[key] = value;
    return args;
  };
  // Cases that move data_num or crc_num move degrade_size too where needed, so that only the
  // intended rule is broken. With crc_num 6, degrade_size 7 is still within 1 + 6, and the crc_num
  // limit is what refuses. With data_num 4 and crc_num 0, the degrade_size of 3 is also out of
  // range, yet the rule on positive counts answers first. The limit on data_num for van depends on
  // crc_num: 22 is too many with 4, while 24 passes with 3. The last case overflows 32 bits and is
  // refused as a bad parameter.
  const Case cases[] = {
      {x86, {}, ""},
      {x86, {{"policy_number", "0"}}, "can not write default policy"},
      {999, {}, "not exist topoid"},
      {x86, {{"level", "2"}}, "level config error, expect level=1"},
      {x86, {{"fault_domain", "host"}}, "fault_domain config error"},
      {x86, {{"protect_policy", "rep"}}, "protect_policy config error, must congig: REP or EC"},
      {x86, {{"crc_num", "6"}, {"degrade_size", "7"}}, "ProtectPolicy=REP, crc_num must config: <= 5"},
      {x86, with({{"data_num", "21"}, {"crc_num", "4"}, {"degrade_size", "21"}}), ""},
      {x86, with({{"data_num", "22"}, {"crc_num", "4"}, {"degrade_size", "22"}}),
       "EC_type=van, crc_num=4, data_num must config: <= 21"},
      {x86, with({{"data_num", "24"}, {"crc_num", "3"}, {"degrade_size", "24"}}), ""},
      {x86, with({{"EC_type", "hec"}, {"data_num", "6"}, {"crc_num", "2"}, {"degrade_size", "6"}}),
       "framework=x86, nonsupport hec"},
      {arm, with({{"EC_type", "hec"}, {"data_num", "6"}, {"crc_num", "2"}, {"degrade_size", "6"}}), ""},
      {x86, with({{"EC_type", "cauchy"}, {"data_num", "4"}, {"crc_num", "0"}}),
       "ProtectPolicy=EC, data_num and crc_num must config: > 0"},
      {x86, {{"protect_policy", "EC"}, {"data_num", "4"}}, "ProtectPolicy=EC, must config EC_type=van|cauchy|hec"},
      {x86, {{"degrade_size", "4"}},
       "degrade_size config error, must config:(data_num <= degrade_size <= data_num + crc_num)"},
      {x86, {{"stripe_unit_size", "6K"}},
       "stripe_unit_size config error, must config: Integer multiples of 4K and <= 1M"},
      {x86, {{"stripe_unit_size", "2M"}},
       "stripe_unit_size config error, must config: Integer multiples of 4K and <= 1M"},
      {x86, {{"stripe_unit_size", "1m"}}, ""},
      {x86, {{"stripe_unit_size", "abc"}}, ""},
      {x86, {{"fault_domain", "Disk"}, {"auto_folding", "on"}},
       "disk fault domain don't support auto folding."},
      {x86, {{"fault_domain", "Disk"}, {"auto_folding", "yes"}}, ""},
      {x86, {{"data_num", "99999999999"}}, "parameter: data_num is error"},
  };
  for (const Case& c : cases) {
    TopologyArgs args = PolicyArgs(c.root, c.overrides);
    std::string message;
    const bool added = topo.AddPolicy(args, &message);
    // An empty refusal text stands for acceptance, so the message is printed only to explain an
    // unexpected result.
    EXPECT_EQ(added, c.refusal.empty()) << message;
    if (!c.refusal.empty()) {
      EXPECT_EQ(message, c.refusal);
    }
    if (added) {
      // Taken out again, so that the next case finds no group 5.
      std::string unused;
      // Removal needs just the root, the group and its level. A group 5 left behind would make the
      // next case on the same root fail as already existing.
      TopologyArgs remove = {{"topoid", std::to_string(c.root)}, {"policy_number", "5"}, {"level", "1"}};
      EXPECT_TRUE(topo.RemovePolicy(remove, &unused)) << unused;
    }
  }
}

// Adds a group, tries the refusals that must leave it untouched, then removes it and adds it again
// from what the removal handed back.
TEST(StrategyTest, AddedGroupAndItsRemovalRoundTrip) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1");
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  TopologyArgs args = PolicyArgs(root, {{"wr_policy", "performance"}, {"auto_folding", "on"}});
  std::string message;
  ASSERT_TRUE(topo.AddPolicy(args, &message)) << message;
  // This is a copy, because the removal below erases the stored entry and the comparison at the
  // end still needs its values. The outer key is the group number, the inner one the level.
  const StrategyInfo added = topo.GetRootNotSafe(root)->config_strategy.at(5).at(1);
  // With the same 1 + 2 layout, performance gives 2 here where the default group's consistent
  // gives 1.
  EXPECT_EQ(added.min_authority_size, 2);
  EXPECT_EQ(added.stripe_unit_size, 4096u);
  EXPECT_EQ(added.folding_size, 1);
  // Adding an existing group is refused rather than overwriting it, even with identical arguments.
  EXPECT_FALSE(topo.AddPolicy(args, &message));
  EXPECT_EQ(message, "policy_number is exist");

  // Neither refused removal may change anything; the successful removal further down relies on
  // group 5 still being there.
  TopologyArgs wrong_level = {{"topoid", std::to_string(root)}, {"policy_number", "5"}, {"level", "2"}};
  EXPECT_FALSE(topo.RemovePolicy(wrong_level, &message));
  EXPECT_EQ(message, "level delete error, expect delete level=1");
  TopologyArgs default_group = {{"topoid", std::to_string(root)}, {"policy_number", "0"}, {"level", "1"}};
  EXPECT_FALSE(topo.RemovePolicy(default_group, &message));
  EXPECT_EQ(message, "can not remove default policy");

  // The map a removal fills re-creates the same group.
  TopologyArgs removal = {{"topoid", std::to_string(root)}, {"policy_number", "5"}, {"level", "1"}};
  // The map goes in with three keys and comes back filled with the group's settings, enough for
  // AddPolicy to accept it as it is.
  ASSERT_TRUE(topo.RemovePolicy(removal, &message));
  EXPECT_EQ(topo.GetRootNotSafe(root)->config_strategy.count(5), 0u);
  ASSERT_TRUE(topo.AddPolicy(removal, &message)) << message;
  EXPECT_EQ(topo.GetRootNotSafe(root)->config_strategy.at(5).at(1), added);
}

// Nothing is added here: group 0 comes with the root itself and has exactly one level, keyed 1.
TEST(StrategyTest, EveryRootCarriesTheDefaultGroup) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1");
  StrategyLevels levels;
  ASSERT_TRUE(world.topo().GetPolicyInfoWithTopoid(root, 0, &levels));
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels.at(1), DefaultStrategy());
  std::ostringstream text;
  text << levels.at(1);
  // Pins the printed form, field order included. EC_type is printed for a REP policy as well, and
  // the stripe unit appears in bytes.
  EXPECT_EQ(text.str(),
            "level=1, fault_domain=Host, wr_policy=consistent, protect_policy=REP, EC_type=van, "
            "data_num=1, crc_num=2, min_authority_size=1, degrade_size=3, stripe_unit_size=4096, "
            "folding_size=0");
  // A group the root doesn't have is reported by the return value.
  EXPECT_FALSE(world.topo().GetPolicyInfoWithTopoid(root, 7, &levels));
}

}  // namespace
}  // namespace dovex::orvo::store::qn
