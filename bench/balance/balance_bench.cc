// The balance pass at scale: 65,536 PGs of 6 shards (EC 4+2 across hosts)
// over 834 hosts of 12 equal vdisks, laid out evenly, in memory with the
// store faked; then 10% more hosts join. The bench prints
//   - the time of one census of the pool (the eligible disks with their PGs
//     and expected counts), beside the bare walk of the PG index over the
//     same disks;
//   - the time of one whole balance pass (qn_pg_migration_cnt moves chosen,
//     each checked against the placement rules and started as a migration);
//   - the shards moved until a pass finds nothing to move, beside the
//     minimum a perfect rebalance needs (the new disks' capacity share of
//     all shards), and the passes that took;
//   - the shards per disk (max/mean) before the hosts joined, right after,
//     and at the end.
// The convergence run plans its passes as the balance pass does (census,
// choice of moves) and applies each move to the PG registry as a finished
// migration leaves it (the destination's shard takes the source's position
// in the init set), without the machines and agents in between; it takes up
// to --converge_per_pass moves a pass so that it ends in few passes (a pass
// still takes at most one PG per source disk).
//
//   balance_bench [--pgs=65536] [--hosts=834] [--new_hosts=83]
//                 [--converge_per_pass=2000]
//
// Everything runs on the main thread, which is the update thread here (an
// inline update runner and a manual timer that is never advanced). The
// census and the walk are timed as the best of three runs. The process logs
// at error level (each planned move is a warning line).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_start.h"
#include "common/logger.h"
#include "even_pool_cluster.h"
#include "held_store.h"
#include "inline_update_runner.h"
#include "manual_timer.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "temp_path.h"

namespace {

using dovex::orvo::Logger;
using dovex::orvo::store::MasterConfig;
using dovex::orvo::testing::HeldStore;
using dovex::orvo::testing::InlineUpdateRunner;
using dovex::orvo::testing::ManualTimer;
using dovex::orvo::bench::EvenPoolCluster;
using dovex::orvo::bench::LoadMasterConfig;
using dovex::orvo::bench::ParseUintFlags;
using namespace dovex::orvo::store::qn;
namespace logger = dovex::orvo::logger;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kShards = EvenPoolCluster::kShards;
constexpr uint8_t kPool = 1;
constexpr uint32_t kPassTarget = 100;  // ms of the update thread per pass

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Settings {
  uint32_t pgs = 65536;
  uint32_t hosts = 834;
  uint32_t new_hosts = 83;
  uint32_t converge_per_pass = 2000;
};

Settings Parse(int argc, char** argv) {
  Settings s;
  ParseUintFlags(argc, argv,
                 {{"--pgs=", &s.pgs},
                  {"--hosts=", &s.hosts},
                  {"--new_hosts=", &s.new_hosts},
                  {"--converge_per_pass=", &s.converge_per_pass}},
                 "balance_bench [--pgs=N] [--hosts=N] [--new_hosts=N] [--converge_per_pass=N]");
  if (s.hosts < kShards || s.pgs == 0 || s.pgs > (1u << 24) || s.converge_per_pass == 0) {
    std::fprintf(stderr, "need at least %u hosts, 1 to 16777216 PGs and a pass of 1 or more\n",
                 kShards);
    std::exit(2);
  }
  return s;
}

// The move as a finished migration leaves the PG: the destination's shard
// holds the source's position in the init set, and the PG index lists the
// PG on the destination instead of the source. A migration shard the pass
// already added on the destination is taken over.
void ApplyMove(PGMgt& pgs, uint32_t pg_id, uint32_t source, uint32_t destination) {
  PGInfo* pg = pgs.GetPGInfoByPGId(pg_id);
  const auto shard = pg->init_set.find(source);
  const uint8_t pos = shard->second->shard_pos;
  pg->init_set.erase(shard);
  pgs.DeletePGIDFromVDiskID(source, pg_id);
  if (pg->migration_set.erase(destination) == 0) pgs.InsertVDiskIDPGID(destination, pg_id);
  pg->init_set.emplace(destination, std::make_unique<ShardInfo>(destination, pg_id, 1, ISS_UPED,
                                                                kInitShardFSM, pos, 0, 0));
}

struct Spread {
  double max_over_mean = 0;
  uint32_t max = 0;
  uint32_t min = 0;
};

// Shards per disk over `disks` (equal capacities).
Spread SpreadOf(PGMgt& pgs, const std::vector<uint32_t>& disks) {
  Spread spread;
  spread.min = UINT32_MAX;
  uint64_t total = 0;
  for (uint32_t disk : disks) {
    const auto* list = pgs.GetPGIdsByVDiskID(disk);
    const uint32_t count = list == nullptr ? 0 : static_cast<uint32_t>(list->size());
    spread.max = std::max(spread.max, count);
    spread.min = std::min(spread.min, count);
    total += count;
  }
  spread.max_over_mean = double(spread.max) * double(disks.size()) / double(total);
  return spread;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = Parse(argc, argv);
  Logger::SetCoreSeverityLvl(logger::error);
  if (!LoadMasterConfig("[quarnel]\n")) return 1;
  std::string error;

  HeldStore store;
  InlineUpdateRunner update;
  ManualTimer timer;
  if (!update.Init()) return 1;
  const MasterEnv env{&timer, &update, &store};
  EvenPoolCluster cluster(env);
  if (!cluster.Init(&error)) {
    std::fprintf(stderr, "topology: %s\n", error.c_str());
    return 1;
  }
  PGMgt& pgs = *cluster.pgs;
  PoolEventCollect& events = *cluster.events;
  const std::vector<std::vector<uint32_t>> host_disks = cluster.AddHosts(0, settings.hosts);

  // The pool (EC 4+2 across hosts) and its PGs, laid out evenly without
  // placement.
  PoolContext pool;
  if (!cluster.AddPool(kPool, settings.pgs, &pool)) {
    std::fprintf(stderr, "pool list\n");
    return 1;
  }
  cluster.LayOutEvenly(pool, host_disks);
  std::vector<uint32_t> old_disks;
  for (const auto& host : host_disks) old_disks.insert(old_disks.end(), host.begin(), host.end());
  const Spread before = SpreadOf(pgs, old_disks);

  // 10% more hosts join.
  std::vector<uint32_t> new_disks;
  for (const auto& host : cluster.AddHosts(settings.hosts, settings.new_hosts)) {
    new_disks.insert(new_disks.end(), host.begin(), host.end());
  }
  std::vector<uint32_t> all_disks = old_disks;
  all_disks.insert(all_disks.end(), new_disks.begin(), new_disks.end());
  const Spread joined = SpreadOf(pgs, all_disks);
  const uint64_t total_shards = uint64_t{settings.pgs} * kShards;
  const double minimum = double(total_shards) * double(new_disks.size()) / double(all_disks.size());

  BalancePolicy::Setup setup;
  setup.env = env;
  setup.pgs = &pgs;
  setup.pools = &cluster.pools;
  setup.topology = cluster.topology.GetTopo();
  PlacementEnv balance_placement;
  balance_placement.topology = cluster.topology.GetTopo();
  balance_placement.random_seed = 11;
  setup.placement = balance_placement;
  BalancePolicy balance(setup);
  balance.Init();  // max_migration_pg_ from qn_pg_migration_cnt

  // The baseline of the census: the PG index walked over the same disks.
  Clock::duration index_walk = Clock::duration::max();
  Clock::duration census = Clock::duration::max();
  size_t listed = 0;
  Clock::time_point start;
  for (int run = 0; run < 3; ++run) {
    start = Clock::now();
    listed = 0;
    for (uint32_t disk : all_disks) {
      std::vector<uint32_t> list;
      pgs.GetOnePoolPgidVecByVdiskId(disk, kPool, list);
      listed += list.size();
    }
    index_walk = std::min(index_walk, Clock::now() - start);

    // One census, as a pass takes it.
    balance.pool_strategy_infos().clear();
    balance.disk_pg_infos().clear();
    balance.SetPoolInfomation();
    balance.set_cur_pool_id(kPool);
    start = Clock::now();
    const bool census_ok = balance.SetDiskPGInfo() && balance.CalculateDiskExpectPgs();
    census = std::min(census, Clock::now() - start);
    if (!census_ok || listed != total_shards) {
      std::fprintf(stderr, "census failed\n");
      return 1;
    }
  }
  balance.set_cur_pool_id(0);

  // One whole pass: census, choice, the rules' check and the migrations
  // started. Its moves then finish as migrations would.
  const uint32_t per_pass = balance.max_migration_pg();
  start = Clock::now();
  balance.ToExcute();
  const Clock::duration pass = Clock::now() - start;
  size_t moved = 0;
  for (const PgMigration& move : balance.pg_migrations()) {
    for (const auto& [source, destination] : move.src_dst_disks_map) {
      ApplyMove(pgs, move.pgid, source, destination);
      ++moved;
    }
  }
  const size_t first_pass_moves = moved;
  events.PoolEventCollectInit();  // the machines do not run here

  // Passes until one finds nothing to move.
  balance.set_max_migration_pg(settings.converge_per_pass);
  uint32_t passes = 1;
  Clock::duration planning{};
  for (;;) {
    balance.pool_strategy_infos().clear();
    balance.disk_pg_infos().clear();
    balance.pg_migrations().clear();
    balance.SetPoolInfomation();
    balance.set_cur_pool_id(kPool);
    start = Clock::now();
    if (!balance.SetDiskPGInfo() || !balance.CalculateDiskExpectPgs()) {
      std::fprintf(stderr, "census failed\n");
      return 1;
    }
    balance.FindNeedToMovePG();
    planning += Clock::now() - start;
    ++passes;
    if (balance.pg_migrations().empty()) break;
    for (const PgMigration& move : balance.pg_migrations()) {
      for (const auto& [source, destination] : move.src_dst_disks_map) {
        ApplyMove(pgs, move.pgid, source, destination);
        ++moved;
      }
    }
  }
  const Spread after = SpreadOf(pgs, all_disks);
  const Spread after_new = SpreadOf(pgs, new_disks);

  std::printf("balance of %u PGs x %u shards over %zu vdisks (%u hosts), then %zu vdisks "
              "(%u hosts) join\n\n",
              settings.pgs, kShards, old_disks.size(), settings.hosts, new_disks.size(),
              settings.new_hosts);
  std::printf("%-56s %12s %12s\n", "", "time (ms)", "baseline");
  std::printf("%-56s %12.1f %12.1f   (the PG index walked over the same disks)\n",
              "one census of the pool", Ms(census), Ms(index_walk));
  std::printf("%-56s %12.1f %12u   (target, update-thread ms)\n",
              ("one balance pass, " + std::to_string(first_pass_moves) + " of at most " +
               std::to_string(per_pass) + " moves started")
                  .c_str(),
              Ms(pass), kPassTarget);
  std::printf("%-56s %12.1f   over %u passes of up to %u moves\n\n",
              "planning until convergence (census + choice)", Ms(planning), passes,
              settings.converge_per_pass);
  std::printf("%-56s %12zu %12.0f   (the new disks' capacity share of all shards) = %.3fx\n",
              "shards moved until no move is chosen", moved, minimum, double(moved) / minimum);
  std::printf("%-56s %12s\n", "shards per disk", "max/mean (max, min)");
  std::printf("%-56s %8.3f (%u, %u)\n", "  before the hosts joined", before.max_over_mean,
              before.max, before.min);
  std::printf("%-56s %8.3f (%u, %u)\n", "  right after", joined.max_over_mean, joined.max,
              joined.min);
  std::printf("%-56s %8.3f (%u, %u)   new disks only: %u to %u\n", "  at the end",
              after.max_over_mean, after.max, after.min, after_new.min, after_new.max);
  pgs.Clear();
  timer.CancelAllEvents();
  return 0;
}
