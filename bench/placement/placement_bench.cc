// Places the PGs of one pool with the placement engine on trees of 12 vdisks
// per host and 10 hosts per rack, for 3 replicas and EC 4+2 across hosts and
// across racks, and prints for each run:
//   - PGs placed per second (each PG's shards in one engine call, all calls
//     in one placement batch as PG creation makes them, the PG index updated
//     after each PG as the PG core records it);
//   - the spread of shards per disk against the capacity-weighted ideal
//     (max/mean of actual/ideal, and the standard deviation of actual - ideal
//     in shards), beside the same for a plain uniform random draw of distinct
//     eligible disks, one per fault domain;
//   - when one host is removed and the PGs that had shards on it get
//     replacements (the engine asked with the PG's other disks as current and
//     the lost ones excluded, one single call per PG as recovery makes them):
//     the shards moved and the time taken, the disks they left and the disks
//     they went to, and whether any shard off the removed host moved; the
//     time of a choice is the engine's alone, not the bench's own scan for
//     the PGs to mend;
//   - single choices as the master's actions make them, each by a new engine
//     (Init and one replacement disk for one of the PG's shards, nothing
//     recorded): the time of Init and of the choice; and the time of the
//     choice when, before each, one disk's report changed its utilisation,
//     as the storage nodes' reports do.
//
//   placement_bench [--vdisks=100,1000,10000] [--pgs=4096,65536] [--only=TEXT]
//                   [--seed=N]
//
// Host h's disks hold 4, 8 or 12 TiB (h mod 3), so the ideal differs per
// disk. The process logs at warning level, as the per-node debug lines of a
// choice would otherwise dominate.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/logger.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/topology/report_disk_info.h"

namespace {

using dovex::orvo::Logger;
using namespace dovex::orvo::store::qn;
using dovex::orvo::store::qn::testing::PlacementWorld;

constexpr uint32_t kPool = 1;
constexpr uint32_t kDisksPerHost = 12;
constexpr uint32_t kHostsPerRack = 10;
constexpr int64_t kTiB = 1024 * 1024;  // in MiB

struct Settings {
  std::vector<uint32_t> vdisks = {100, 1000, 10000};
  std::vector<uint32_t> pgs = {4096, 65536};
  std::string only;
  uint64_t seed = 1;
};

struct Strategy {
  const char* name;
  uint8_t data_num;
  uint8_t crc_num;
  BucketType fault_domain;
};

const Strategy kStrategies[] = {
    {"3-rep/host", 1, 2, kBucketHost},
    {"3-rep/rack", 1, 2, kBucketRack},
    {"EC4+2/host", 4, 2, kBucketHost},
    {"EC4+2/rack", 4, 2, kBucketRack},
};

std::vector<uint32_t> ParseList(const char* text) {
  std::vector<uint32_t> values;
  for (const char* p = text; *p != '\0';) {
    values.push_back(static_cast<uint32_t>(std::strtoul(p, const_cast<char**>(&p), 10)));
    if (*p == ',') ++p;
  }
  return values;
}

Settings ParseArgs(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--vdisks=", 9) == 0) {
      settings.vdisks = ParseList(arg + 9);
    } else if (std::strncmp(arg, "--pgs=", 6) == 0) {
      settings.pgs = ParseList(arg + 6);
    } else if (std::strncmp(arg, "--only=", 7) == 0) {
      settings.only = arg + 7;
    } else if (std::strncmp(arg, "--seed=", 7) == 0) {
      settings.seed = std::strtoull(arg + 7, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--vdisks=100,1000,10000] [--pgs=4096,65536] "
                   "[--only=TEXT] [--seed=N]\n", argv[0]);
      std::exit(2);
    }
  }
  return settings;
}

// The tree and what the runs need to know of its disks.
struct Cluster {
  PlacementWorld world;
  uint32_t root = 0;
  std::vector<uint32_t> disk_ids;
  std::unordered_map<uint32_t, int64_t> capacity;
  std::unordered_map<uint32_t, uint32_t> host_of;
  std::unordered_map<uint32_t, uint32_t> rack_of;
  std::vector<uint32_t> hosts;
  uint32_t racks = 0;
};

void Build(Cluster& cluster, uint32_t vdisks) {
  PlacementWorld& world = cluster.world;
  cluster.root = world.AddRoot();
  uint32_t rack = 0;
  for (uint32_t placed = 0, host_index = 0; placed < vdisks; ++host_index) {
    if (host_index % kHostsPerRack == 0) {
      rack = world.AddRack(cluster.root);
      ++cluster.racks;
    }
    const uint32_t host = world.AddHost(rack);
    cluster.hosts.push_back(host);
    const int64_t capacity = 4 * kTiB * (1 + host_index % 3);
    for (uint32_t d = 0; d < kDisksPerHost && placed < vdisks; ++d, ++placed) {
      const uint32_t id = world.AddDisk(host, capacity);
      cluster.disk_ids.push_back(id);
      cluster.capacity[id] = capacity;
      cluster.host_of[id] = host;
      cluster.rack_of[id] = rack;
    }
  }
}

uint32_t DomainOf(const Cluster& cluster, uint32_t disk_id, BucketType fault_domain) {
  return fault_domain == kBucketRack ? cluster.rack_of.at(disk_id) : cluster.host_of.at(disk_id);
}

struct Spread {
  double max_over_mean = 0;  // of actual / ideal
  double stddev = 0;         // of actual - ideal, in shards
  double mean_ideal = 0;
};

Spread SpreadOf(const Cluster& cluster, const std::unordered_map<uint32_t, uint32_t>& shards) {
  uint64_t total_shards = 0;
  for (const auto& [id, count] : shards) total_shards += count;
  double total_capacity = 0;
  for (uint32_t id : cluster.disk_ids) total_capacity += static_cast<double>(cluster.capacity.at(id));
  double ratio_sum = 0;
  double ratio_max = 0;
  double square_sum = 0;
  for (uint32_t id : cluster.disk_ids) {
    const double ideal = total_shards * static_cast<double>(cluster.capacity.at(id)) / total_capacity;
    auto it = shards.find(id);
    const double actual = it == shards.end() ? 0 : it->second;
    ratio_sum += actual / ideal;
    ratio_max = std::max(ratio_max, actual / ideal);
    square_sum += (actual - ideal) * (actual - ideal);
  }
  const double n = static_cast<double>(cluster.disk_ids.size());
  return Spread{ratio_max / (ratio_sum / n), std::sqrt(square_sum / n), total_shards / n};
}

// The baseline: `count` distinct disks drawn uniformly, one per fault domain.
void UniformDraw(const Cluster& cluster, BucketType fault_domain, uint32_t count,
                 std::mt19937_64& gen, std::vector<uint32_t>* out) {
  out->clear();
  std::set<uint32_t> used;
  std::uniform_int_distribution<size_t> pick(0, cluster.disk_ids.size() - 1);
  while (out->size() < count) {
    const uint32_t id = cluster.disk_ids[pick(gen)];
    if (used.insert(DomainOf(cluster, id, fault_domain)).second) out->push_back(id);
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// For up to kNewEngineChoices PGs spread over the pool: a new engine, Inited,
// chooses a replacement for the PG's first shard, excluding that disk.
constexpr uint32_t kNewEngineChoices = 200;

void NewEngineChoices(Cluster& cluster, const Strategy& strategy,
                      const std::vector<std::vector<uint32_t>>& placement, uint64_t seed,
                      const StrategyLevels& levels) {
  const size_t step = std::max<size_t>(1, placement.size() / kNewEngineChoices);
  std::vector<double> init_seconds;
  std::vector<double> choice_seconds;
  std::vector<double> after_report_seconds;
  for (size_t index = 0; index < placement.size(); index += step) {
    if (placement[index].empty()) continue;
    const uint32_t pg_id = kPool << 24 | static_cast<uint32_t>(index);
    const std::vector<uint32_t> cur(placement[index].begin() + 1, placement[index].end());
    const std::vector<uint32_t> lost{placement[index].front()};
    std::vector<uint32_t> out;
    const auto init_start = std::chrono::steady_clock::now();
    PGDistPolicyEngine engine(cluster.world.Env(seed + index));
    engine.Init(cluster.root, kPGDistRandom, levels);
    init_seconds.push_back(SecondsSince(init_start));
    const auto choice_start = std::chrono::steady_clock::now();
    engine.GetExcludePGDiskSet(pg_id, cur, lost, 1, &out);
    choice_seconds.push_back(SecondsSince(choice_start));

    const uint32_t reported = cluster.disk_ids[index % cluster.disk_ids.size()];
    {
      ReportDiskInfo report;
      report.disk_id = reported;
      report.total_size = static_cast<uint64_t>(cluster.capacity.at(reported)) << 20;
      report.avail_size = report.total_size / 2;
      report.util = static_cast<int32_t>(1 + index % 50);
      std::unique_lock<std::shared_mutex> lock(cluster.world.topo().rwlock());
      cluster.world.topo().UpdateDiskStatisticNotSafe(report);
    }
    PGDistPolicyEngine after_report(cluster.world.Env(seed + index));
    after_report.Init(cluster.root, kPGDistRandom, levels);
    const auto after_report_start = std::chrono::steady_clock::now();
    after_report.GetExcludePGDiskSet(pg_id, cur, lost, 1, &out);
    after_report_seconds.push_back(SecondsSince(after_report_start));
  }
  if (init_seconds.empty()) return;
  const auto mean_us = [](const std::vector<double>& seconds) {
    double sum = 0;
    for (double s : seconds) sum += s;
    return sum * 1e6 / seconds.size();
  };
  const auto median_us = [](std::vector<double> seconds) {
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    return seconds[seconds.size() / 2] * 1e6;
  };
  std::printf("  |  %s, a new engine per choice: Init %.1f us, choice %.1f us (means; medians %.1f "
              "and %.1f us)",
              strategy.name, mean_us(init_seconds), mean_us(choice_seconds), median_us(init_seconds),
              median_us(choice_seconds));
  std::printf(", after a disk's report %.1f us (median %.1f us)", mean_us(after_report_seconds),
              median_us(after_report_seconds));
}

void Run(uint32_t vdisks, const Strategy& strategy, uint32_t pg_count, uint64_t seed) {
  Cluster cluster;
  Build(cluster, vdisks);
  const uint32_t shard_cnt = uint32_t{strategy.data_num} + strategy.crc_num;
  const uint32_t domains =
      strategy.fault_domain == kBucketRack ? cluster.racks : static_cast<uint32_t>(cluster.hosts.size());
  std::printf("%6u vdisks  %-11s %6u PGs  ", vdisks, strategy.name, pg_count);
  if (domains < shard_cnt) {
    std::printf("n/a: %u fault domains for %u shards\n", domains, shard_cnt);
    return;
  }
  StrategyInfo info;
  info.level = 1;
  info.data_num = strategy.data_num;
  info.crc_num = strategy.crc_num;
  info.fault_domain = strategy.fault_domain;
  PGDistPolicyEngine engine(cluster.world.Env(seed));
  engine.Init(cluster.root, kPGDistRandom, StrategyLevels{{1, info}});

  // The engine.
  std::vector<std::vector<uint32_t>> placement(pg_count);
  std::unordered_map<uint32_t, uint32_t> shards;
  const auto start = std::chrono::steady_clock::now();
  uint64_t short_pgs = 0;
  {
    PlacementBatch batch(engine);
    for (uint32_t index = 0; index < pg_count; ++index) {
      const uint32_t pg_id = kPool << 24 | index;
      std::vector<uint32_t>& out = placement[index];
      if (engine.GetPGDiskSet(pg_id, {}, shard_cnt, &out) != shard_cnt) ++short_pgs;
      for (uint32_t id : out) cluster.world.pg_index.Add(id, pg_id);
    }
  }
  const double seconds = SecondsSince(start);
  for (const auto& out : placement) {
    for (uint32_t id : out) ++shards[id];
  }
  const Spread engine_spread = SpreadOf(cluster, shards);

  // The baseline.
  std::mt19937_64 gen(seed);
  std::unordered_map<uint32_t, uint32_t> uniform_shards;
  std::vector<uint32_t> drawn;
  const auto uniform_start = std::chrono::steady_clock::now();
  for (uint32_t index = 0; index < pg_count; ++index) {
    UniformDraw(cluster, strategy.fault_domain, shard_cnt, gen, &drawn);
    for (uint32_t id : drawn) ++uniform_shards[id];
  }
  const double uniform_seconds = SecondsSince(uniform_start);
  const Spread uniform_spread = SpreadOf(cluster, uniform_shards);

  std::printf("%9.0f PGs/s (%.2f s)  max/mean %.3f  stddev %.2f of %.1f  |  uniform: %9.0f PGs/s  "
              "max/mean %.3f  stddev %.2f",
              pg_count / seconds, seconds, engine_spread.max_over_mean, engine_spread.stddev,
              engine_spread.mean_ideal, pg_count / uniform_seconds, uniform_spread.max_over_mean,
              uniform_spread.stddev);
  if (short_pgs != 0) std::printf("  (%lu PGs short of disks)", static_cast<unsigned long>(short_pgs));

  // Remove a host in the middle and give its PGs replacements.
  const uint32_t removed = cluster.hosts[cluster.hosts.size() / 2];
  cluster.world.RemoveHost(removed);
  uint64_t moved = 0;
  uint64_t unplaced = 0;
  uint64_t moved_off_other_hosts = 0;
  std::set<uint32_t> sources;
  std::set<uint32_t> destinations;
  const auto removal_start = std::chrono::steady_clock::now();
  uint32_t replaced_pgs = 0;
  double first_choice_seconds = 0;
  double other_choice_seconds = 0;
  for (uint32_t index = 0; index < pg_count; ++index) {
    const uint32_t pg_id = kPool << 24 | index;
    std::vector<uint32_t> cur;
    std::vector<uint32_t> lost;
    for (uint32_t id : placement[index]) {
      (cluster.host_of.at(id) == removed ? lost : cur).push_back(id);
    }
    if (lost.empty()) continue;
    ++replaced_pgs;
    for (uint32_t id : lost) cluster.world.pg_index.Remove(id, pg_id);
    std::vector<uint32_t> out;
    const auto choice_start = std::chrono::steady_clock::now();
    engine.GetExcludePGDiskSet(pg_id, cur, lost, static_cast<uint32_t>(lost.size()), &out);
    // The first choice after the removal reads the changed root afresh.
    (replaced_pgs == 1 ? first_choice_seconds : other_choice_seconds) += SecondsSince(choice_start);
    unplaced += lost.size() - out.size();
    for (uint32_t id : lost) sources.insert(id);
    for (uint32_t id : out) {
      destinations.insert(id);
      cluster.world.pg_index.Add(id, pg_id);
    }
    moved += out.size();
    std::vector<uint32_t> after = cur;
    after.insert(after.end(), out.begin(), out.end());
    // Every shard that stayed off the removed host is still where it was.
    for (uint32_t id : placement[index]) {
      if (cluster.host_of.at(id) != removed &&
          std::find(after.begin(), after.end(), id) == after.end()) {
        ++moved_off_other_hosts;
      }
    }
  }
  const double removal_seconds = SecondsSince(removal_start);
  std::printf("  |  host removal: %lu shards of %u PGs moved (%.2f s; the first PG %.0f us, the "
              "others %.1f us each) from %zu disks to %zu disks, %lu off other hosts",
              static_cast<unsigned long>(moved), replaced_pgs, removal_seconds,
              first_choice_seconds * 1e6,
              replaced_pgs < 2 ? 0.0 : other_choice_seconds * 1e6 / (replaced_pgs - 1),
              sources.size(),
              destinations.size(), static_cast<unsigned long>(moved_off_other_hosts));
  if (unplaced != 0) std::printf(", %lu unplaced", static_cast<unsigned long>(unplaced));
  NewEngineChoices(cluster, strategy, placement, seed, StrategyLevels{{1, info}});
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = ParseArgs(argc, argv);
  Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);
  std::printf("placement of one pool's PGs; disks of 4, 8 or 12 TiB by host; seed %lu\n",
              static_cast<unsigned long>(settings.seed));
  for (uint32_t vdisks : settings.vdisks) {
    for (const Strategy& strategy : kStrategies) {
      if (!settings.only.empty() && std::strstr(strategy.name, settings.only.c_str()) == nullptr) {
        continue;
      }
      for (uint32_t pgs : settings.pgs) Run(vdisks, strategy, pgs, settings.seed);
    }
  }
  return 0;
}
