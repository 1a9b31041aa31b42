// The choices of the placement engine for fixed seeds, trees and calls: a
// transcript of every call (result, folding flag, disks chosen) must stay
// exactly as it was, draw for draw.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

// One scenario: a random tree of racks, hosts and disks (or hosts right below
// the root), some PGs already placed, and a run of choices with random
// current and excluded disks.
struct Scenario {
  const char* name;
  uint32_t seed;
  StrategyLevels levels;
  bool hosts_under_root;
  uint32_t racks, hosts, disks;  // per parent: from about half this many to this many
  uint32_t bad_in_twelve;   // of every 12 disks about this many down, dead, OUT, full ...
  uint32_t calls;
  uint32_t max_cur, max_excluded;  // per call
  bool two_pools;                  // calls alternate between pools 1 and 2
  const char* option_key;          // set for the run, or null
  const char* option_value;
};

StrategyLevels TwoLevels() {
  StrategyLevels levels = OneLevel(1, 1);
  StrategyInfo second = OneLevel(2, 1).at(1);
  second.level = 2;
  levels[2] = second;
  return levels;
}

std::vector<Scenario> Scenarios() {
  return {
      // name, seed, levels, hosts under root, racks, hosts, disks, bad in 12, calls, cur,
      // excluded, two pools, option
      {"mixed disks, 3 replicas over hosts", 1, OneLevel(1, 2), false, 4, 5, 4, 3, 300, 2, 3,
       false, nullptr, nullptr},
      {"mixed disks, EC 4+2 over hosts", 2, OneLevel(4, 2), false, 5, 5, 4, 3, 300, 2, 3, false,
       nullptr, nullptr},
      {"mixed disks, 2+1 over racks", 3, OneLevel(2, 1, kBucketRack), false, 6, 4, 4, 2, 300, 1, 3,
       false, nullptr, nullptr},
      {"mixed disks, EC 4+2 over disks", 4, OneLevel(4, 2, kBucketDisk), false, 3, 3, 4, 3, 200, 2,
       3, false, nullptr, nullptr},
      {"folding over four to eight hosts", 5, OneLevel(4, 2, kBucketHost, 1), true, 1, 8, 4, 1, 300,
       3, 3, false, nullptr, nullptr},
      {"folding, some hosts without a usable disk", 6, OneLevel(4, 2, kBucketHost, 1), false, 2, 4,
       2, 6, 300, 2, 2, false, nullptr, nullptr},
      {"two pools, healthy disks", 7, OneLevel(1, 2), false, 4, 4, 3, 0, 300, 0, 0, true, nullptr,
       nullptr},
      {"two levels over hosts", 8, TwoLevels(), false, 4, 4, 3, 1, 200, 2, 2, false, nullptr,
       nullptr},
      {"every disk eligible (qn_choice_disk_debug)", 9, OneLevel(1, 2), false, 3, 4, 4, 4, 200, 1,
       2, false, "qn_choice_disk_debug", "true"},
      {"full above 50%", 10, OneLevel(2, 1), false, 3, 4, 4, 1, 200, 1, 2, false,
       "cs_datadisk_recov_full_pct", "50"},
      {"a larger tree, EC 4+2 over hosts", 11, OneLevel(4, 2), false, 8, 10, 12, 1, 300, 1, 2,
       false, nullptr, nullptr},
      {"many hosts below the root, most of them down", 12, OneLevel(1, 2), true, 1, 60, 2, 10,
       300, 1, 2, false, nullptr, nullptr},
  };
}

struct World {
  PlacementWorld world;
  uint32_t root = 0;
  std::vector<uint32_t> disk_ids;
};

// The tree and the PGs already placed, from the scenario's seed alone.
void BuildWorld(const Scenario& s, World& w) {
  std::mt19937 gen(s.seed);
  const auto pick = [&gen](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(gen);
  };
  PlacementWorld& world = w.world;
  const auto add_disks = [&](uint32_t host) {
    const uint32_t count = pick((s.disks + 1) / 2, s.disks);
    for (uint32_t d = 0; d < count; ++d) {
      const int64_t capacity = 500 * pick(1, 4);
      const int32_t util = static_cast<int32_t>(pick(0, 70));
      uint32_t id = 0;
      if (pick(0, 11) >= s.bad_in_twelve) {
        id = world.AddDisk(host, capacity, kDiskIn, DiskUp, util);
      } else {
        switch (pick(0, 6)) {
          case 0: id = world.AddDisk(host, capacity, kDiskIn, DiskDown); break;
          case 1: id = world.AddDisk(host, capacity, kDiskIn, DiskDead); break;
          case 2: id = world.AddDisk(host, capacity, kDiskOut); break;
          case 3: id = world.AddDisk(host, capacity, kDiskMaintain); break;
          case 4: id = world.AddDisk(host, capacity, kDiskIn, DiskUp, 99); break;
          case 5: id = world.AddDisk(host, capacity, kDiskIn, PersistingForUp); break;
          default: id = world.AddDisk(host, capacity, kDiskIn, DiskUp, 0, false); break;
        }
      }
      w.disk_ids.push_back(id);
    }
  };
  if (s.hosts_under_root) {
    w.root = world.AddRoot(kBucketHost);
    const uint32_t hosts = pick((s.hosts + 1) / 2, s.hosts);
    for (uint32_t h = 0; h < hosts; ++h) add_disks(world.AddHost(w.root, kBucketRoot));
  } else {
    w.root = world.AddRoot();
    const uint32_t racks = pick((s.racks + 1) / 2, s.racks);
    for (uint32_t r = 0; r < racks; ++r) {
      const uint32_t rack = world.AddRack(w.root);
      const uint32_t hosts = pick((s.hosts + 1) / 2, s.hosts);
      for (uint32_t h = 0; h < hosts; ++h) add_disks(world.AddHost(rack));
    }
  }
  // PGs of pools 1 to 3 already on the disks.
  for (uint32_t i = 0; i < 4 * w.disk_ids.size(); ++i) {
    const uint32_t pool = pick(1, 3);
    world.pg_index.Add(w.disk_ids[pick(0, static_cast<uint32_t>(w.disk_ids.size()) - 1)],
                       pool << 24 | (1000 + i));
  }
}

// How a run makes its choices: one engine call each, all calls in one
// batch, or each step by step through the policy's trees.
enum class Path { kSingleCalls, kBatch, kByTrees };

// Every call's result, folding flag, chosen disks and the disks the policy
// then holds as not to be taken, one value after another.
std::vector<uint32_t> Transcript(const Scenario& s, Path path) {
  World w;
  BuildWorld(s, w);
  std::optional<ScopedOption> option;
  if (s.option_key != nullptr) option.emplace(s.option_key, s.option_value);
  PGDistPolicyEngine engine(w.world.Env(s.seed * 7919));
  EXPECT_TRUE(engine.Init(w.root, kPGDistRandom, s.levels));
  const uint32_t shard_cnt = engine.GetShardCnt();
  std::unique_ptr<PlacementBatch> batch;
  if (path == Path::kBatch) batch = std::make_unique<PlacementBatch>(engine);

  std::mt19937 gen(s.seed + 1);
  const auto pick = [&gen](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(gen);
  };
  const auto any_disk = [&] {
    return w.disk_ids[pick(0, static_cast<uint32_t>(w.disk_ids.size()) - 1)];
  };
  std::vector<uint32_t> transcript;
  for (uint32_t call = 0; call < s.calls; ++call) {
    const uint32_t pool = s.two_pools ? 1 + call % 2 : 1;
    const uint32_t pg_id = pool << 24 | call;
    std::vector<uint32_t> cur;
    std::vector<uint32_t> excluded;
    for (uint32_t i = pick(0, s.max_cur); i > 0; --i) cur.push_back(any_disk());
    for (uint32_t i = pick(0, s.max_excluded); i > 0; --i) excluded.push_back(any_disk());
    if (pick(0, 9) == 0) cur.push_back(0);  // an id no disk has
    const uint32_t wanted = pick(0, shard_cnt);
    std::vector<uint32_t> out{12345};
    uint32_t chosen = 0;
    switch (path) {
      case Path::kSingleCalls:
      case Path::kBatch:
        chosen = engine.GetExcludePGDiskSet(pg_id, cur, excluded, wanted, &out);
        break;
      case Path::kByTrees:
        chosen = engine.policy()->GetExcludePGDiskSetByTrees(w.root, pg_id, cur, excluded, wanted,
                                                              &out);
        break;
    }
    transcript.push_back(chosen);
    transcript.push_back(engine.policy()->auto_folding());
    transcript.push_back(static_cast<uint32_t>(out.size()));
    transcript.insert(transcript.end(), out.begin(), out.end());
    for (const auto& [id, flag] : engine.policy()->exclude_vdisk_id()) transcript.push_back(id);
    // As the PG core records the new shards.
    for (uint32_t id : out) w.world.pg_index.Add(id, pg_id);
  }
  return transcript;
}

uint64_t Digest(const std::vector<uint32_t>& values) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (uint32_t value : values) {
    for (int byte = 0; byte < 4; ++byte) {
      hash ^= (value >> (8 * byte)) & 0xff;
      hash *= 1099511628211ull;
    }
  }
  return hash ^ values.size();
}

// The digests of the transcripts as the engine makes them with its
// xoshiro256** draws; a change of any choice, or of a draw, changes them.
TEST(ChoiceEquivalenceTest, TheChoicesOfFixedSeedsStayAsTheyWere) {
  const uint64_t expected[] = {
      5913947727286529934ull,  3746513763555973868ull,  2512403069428989821ull,
      8706415598706977930ull,  16529505254761953930ull, 3129009029991934316ull,
      17078713690680675161ull, 14857463025781518340ull, 6418858040736817144ull,
      11251428590743017279ull, 2946842948899080260ull,  17816446024980724184ull,
  };
  const std::vector<Scenario> scenarios = Scenarios();
  ASSERT_EQ(scenarios.size(), std::size(expected));
  for (size_t i = 0; i < scenarios.size(); ++i) {
    SCOPED_TRACE(scenarios[i].name);
    EXPECT_EQ(Digest(Transcript(scenarios[i], Path::kSingleCalls)), expected[i]);
  }
}

// The engine's choices, single or batched, are those of the policy's tree
// operations, call for call.
TEST(ChoiceEquivalenceTest, SingleAndBatchedChoicesAreTheChoicesOfTheTrees) {
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    const std::vector<uint32_t> by_trees = Transcript(scenario, Path::kByTrees);
    EXPECT_EQ(Transcript(scenario, Path::kSingleCalls), by_trees);
    EXPECT_EQ(Transcript(scenario, Path::kBatch), by_trees);
  }
}

// What a choice logs down to debug level, without the place it logs from.
std::vector<std::string> LogLines(dovex::orvo::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.Records()) {
    const size_t function_end = record.message.find("()] ");
    lines.push_back(std::to_string(record.severity) + " " +
                    record.message.substr(function_end == std::string::npos ? 0 : function_end + 4));
  }
  return lines;
}

// With debug lines written the siblings are sorted all at once, to be
// logged before the first descent: the choices stay, and so do the lines.
TEST(ChoiceEquivalenceTest, AtDebugLevelTheChoicesAndLinesAreThoseOfTheTrees) {
  UseDefaultMasterConfig();  // its line, written once, before the capture
  std::vector<Scenario> scenarios = Scenarios();
  for (size_t i : {size_t{1}, size_t{4}, size_t{10}}) {
    Scenario scenario = scenarios[i];
    SCOPED_TRACE(scenario.name);
    scenario.calls = 30;
    ScopedLogLevel debug(logger::debug);
    std::vector<std::string> by_trees_lines;
    std::vector<uint32_t> by_trees;
    {
      dovex::orvo::testing::LogCapture capture;
      by_trees = Transcript(scenario, Path::kByTrees);
      by_trees_lines = LogLines(capture);
    }
    dovex::orvo::testing::LogCapture capture;
    EXPECT_EQ(Transcript(scenario, Path::kSingleCalls), by_trees);
    const std::vector<std::string> lines = LogLines(capture);
    ASSERT_EQ(lines.size(), by_trees_lines.size());
    for (size_t line = 0; line < lines.size(); ++line) {
      ASSERT_EQ(lines[line], by_trees_lines[line]) << "line " << line;
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
