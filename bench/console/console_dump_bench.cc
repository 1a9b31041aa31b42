// The console's dumps at the scale the master claims: a pool of 65,536 PGs of
// 6 shards (EC 4+2, laid out evenly) over 10,000 hosts of 12 vdisks (120,000
// disks), in memory with the store faked and the real update thread. For
// each dump the bench prints
//   - the update thread's longest task while the dump ran (a heartbeat batch
//     waits behind it), in wall time and in the thread's CPU time (a loaded
//     machine stretches the wall time with waits for a core), and the update
//     thread's total time for the dump;
//   - the wall time from the command to its answer (the answer's writing
//     included, wherever it runs);
//   - the answer's size.
// Each figure is the median of the rounds.
//
//   console_dump_bench [--hosts=10000] [--pgs=65536] [--recovery=0|1] [--rounds=3]
//
// --recovery=1 gives every PG a recovery shard and a recovery command, as a
// pool looks during a large recovery (the largest JSON dump). The process
// logs at warning level.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/stubs/callback.h>

#include "bench_start.h"
#include "common/logger.h"
#include "common/safe_timer.h"
#include "even_pool_cluster.h"
#include "held_store.h"
#include "orvoconsole.pb.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/disk/disk_view.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "task_timed_update.h"

namespace {

using dovex::orvo::Logger;
using dovex::orvo::bench::EvenPoolCluster;
using dovex::orvo::bench::LoadMasterConfig;
using dovex::orvo::bench::ParseUintFlags;
using dovex::orvo::bench::TaskTimedUpdate;
using DumpCall = dovex::orvo::bench::AwaitedCall;
using dovex::orvo::testing::HeldStore;
using dovex::orvo::store::RpcContext;
using namespace dovex::orvo::store::qn;
namespace logger = dovex::orvo::logger;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Round {
  Clock::duration longest{};
  Clock::duration longest_cpu{};
  Clock::duration busy{};
  Clock::duration wall{};
  size_t bytes = 0;
  size_t tasks = 0;
};

template <class T, class Of>
T Median(std::vector<Round> rounds, Of of) {
  std::sort(rounds.begin(), rounds.end(),
            [&](const Round& a, const Round& b) { return of(a) < of(b); });
  return of(rounds[rounds.size() / 2]);
}

// The run of one dump: `start` is handed the call's context on the update
// thread and answers it, there or later.
using Start = std::function<void(const std::shared_ptr<RpcContext>&)>;

Round RunOnce(TaskTimedUpdate& update, const std::vector<std::string>& words, const Start& start) {
  DumpCall call(words);
  const auto begin = Clock::now();
  // Recording starts and ends on the update thread, so that it holds the
  // dump's tasks and no others.
  update.Submit([&] {
    update.Record(true);
    start(call.ctx());
  });
  Round round;
  round.bytes = call.Await().size();
  round.wall = Clock::now() - begin;
  // The answer may leave before the update thread's last task has ended:
  // a task behind it has it recorded, and the one after that ends the
  // recording.
  std::promise<void> drained;
  update.Submit([] {});
  update.Submit([&] {
    update.Record(false);
    drained.set_value();
  });
  drained.get_future().wait();
  std::vector<Clock::duration> tasks = update.Lengths();
  std::vector<std::chrono::nanoseconds> cpu = update.CpuLengths();
  tasks.pop_back();  // the first of the two
  cpu.pop_back();
  round.tasks = tasks.size();
  for (const Clock::duration& length : tasks) {
    round.busy += length;
    round.longest = std::max(round.longest, length);
  }
  for (const std::chrono::nanoseconds length : cpu) {
    round.longest_cpu = std::max<Clock::duration>(round.longest_cpu, length);
  }
  return round;
}

void Report(const char* name, std::vector<Round> rounds) {
  std::printf("%-30s %9.1f %9.1f %9.1f %6zu %9.1f %11zu\n", name,
              Ms(Median<Clock::duration>(rounds, [](const Round& r) { return r.longest; })),
              Ms(Median<Clock::duration>(rounds, [](const Round& r) { return r.longest_cpu; })),
              Ms(Median<Clock::duration>(rounds, [](const Round& r) { return r.busy; })),
              Median<size_t>(rounds, [](const Round& r) { return r.tasks; }),
              Ms(Median<Clock::duration>(rounds, [](const Round& r) { return r.wall; })),
              Median<size_t>(rounds, [](const Round& r) { return r.bytes; }));
  std::fflush(stdout);
}

// A recovery shard on the next host's disk and a recovery command, for
// every PG of the pool.
void AddRecovery(EvenPoolCluster& cluster, const PoolContext& pool,
                 const std::vector<std::vector<uint32_t>>& host_disks) {
  const auto hosts = static_cast<uint32_t>(host_disks.size());
  for (uint32_t i = 0; i < pool.total_pg_cnt_; ++i) {
    PGInfo* pg = cluster.pgs->GetPGInfoByPGId(MakePGId(pool.pool_id_, i));
    if (pg == nullptr) continue;
    const uint32_t vdisk = host_disks[(i + 1) % hosts][(i / hosts + 1) % EvenPoolCluster::kDisksPerHost];
    pg->recovery_set.emplace(vdisk, std::make_unique<ShardInfo>(vdisk, pg->pg_id, 1, 0,
                                                                kRecoveryShardFSM, 0, 0, 0));
    pg->recover.valid = true;
    pg->recover.src_vdisk_id = vdisk;
    pg->recover.pg_gen = 1;
    pg->recover.cdmap_version = 2;
    pg->recover.complete_percent = 40;
    for (const auto& [id, shard] : pg->init_set) pg->recover.vdisk_set.push_back(id);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t hosts = 10000;
  uint32_t pgs = 65536;
  uint32_t recovery = 0;
  uint32_t rounds = 3;
  ParseUintFlags(argc, argv,
                 {{"--hosts=", &hosts}, {"--pgs=", &pgs}, {"--recovery=", &recovery},
                  {"--rounds=", &rounds}},
                 "console_dump_bench [--hosts=N] [--pgs=N] [--recovery=0|1] [--rounds=N]");
  if (hosts < EvenPoolCluster::kShards || rounds == 0) return 2;
  Logger::SetCoreSeverityLvl(logger::warning);
  if (!LoadMasterConfig("[quarnel]\n")) return 1;

  HeldStore store;
  TaskTimedUpdate update;
  QuarnelTimer timer;
  timer.SetTimer(std::make_unique<SafeTimer>());
  if (!update.Init()) return 1;
  AnswerPool answers(AnswerPool::kProcessThreads, AnswerPool::kProcessSlots);
  MasterEnv env{&timer, &update, &store, &answers};
  EvenPoolCluster cluster(env);
  std::string error;
  if (!cluster.Init(&error)) {
    std::fprintf(stderr, "topology: %s\n", error.c_str());
    return 1;
  }
  const auto host_disks = cluster.AddHosts(0, hosts);
  PoolContext pool;
  if (!cluster.AddPool(1, pgs, &pool)) return 1;
  {
    std::promise<bool> built;
    update.Submit([&] {
      cluster.LayOutEvenly(pool, host_disks);
      if (recovery != 0) AddRecovery(cluster, pool, host_disks);
      built.set_value(cluster.maps.NotifyChangeInUpdateThreadSync(pool) ==
                      dovex::orvo::store::StoreOutcome::kStored);
    });
    if (!built.get_future().get()) {
      std::fprintf(stderr, "the pool's map was not published\n");
      return 1;
    }
  }
  // The stored disk view: every disk up.
  {
    DiskView view;
    view.version = 7;
    for (const auto& disks : host_disks) {
      for (uint32_t id : disks) view.disks[id] = DiskInfo{id, DiskUp, 7};
    }
    std::string bytes;
    EncodeDiskView(view, &bytes);
    store.Put(kDiskViewKey, bytes);
  }

  CommandHandle handle(dovex::orvo::common::SecretOptions::Product(), &cluster.topology,
                       &cluster.disks, nullptr, nullptr, cluster.pgs.get());
  auto command = [&](const std::shared_ptr<RpcContext>& ctx) { handle.ExecuteCommand(ctx); };
  auto pool_dump = [&](PoolOptions options) {
    return [&cluster, options](const std::shared_ptr<RpcContext>& ctx) {
      cluster.pools.PGDumpInfo(options, ctx);
    };
  };
  struct Dump {
    const char* name;
    std::vector<std::string> words;
    Start start;
  };
  const std::vector<Dump> dumps = {
      {"pg dump (text, one pool)", {}, pool_dump({{"pool_name", "bench"}})},
      {"pg dump (text, all pools)", {}, pool_dump({})},
      {"pg dump (json, one pool)", {}, pool_dump({{"pool_name", "bench"}, {"format", "json"}})},
      {"cdmap dump",
       {},
       [&cluster](const std::shared_ptr<RpcContext>& ctx) { cluster.maps.DumpCDMap(1, ctx); }},
      {"topo dump (text)", {"topo", "dump"}, command},
      {"topo dump (json)", {"topo", "dump", "--format=json"}, command},
      {"topo dump (onlytopo)", {"topo", "dump", "--onlytopo=true"}, command},
      {"disk dump (text)", {"disk", "dump"}, command},
      {"disk dump (json)", {"disk", "dump", "--format=json"}, command},
  };

  {
    // What building the cluster left on the update thread ends first.
    std::promise<void> settled;
    update.Submit([&] { settled.set_value(); });
    settled.get_future().wait();
  }
  std::printf("%u PGs of %u shards%s over %u disks; medians of %u rounds\n", pgs,
              EvenPoolCluster::kShards, recovery != 0 ? " (+1 recovery shard each)" : "",
              hosts * EvenPoolCluster::kDisksPerHost, rounds);
  std::printf("%-30s %9s %9s %9s %6s %9s %11s\n", "command", "longest", "longest", "update",
              "tasks", "wall", "answer");
  std::printf("%-30s %9s %9s %9s %6s %9s %11s\n", "", "task ms", "task CPU", "total ms", "",
              "ms", "bytes");
  for (const Dump& dump : dumps) {
    std::vector<Round> runs;
    for (uint32_t r = 0; r < rounds; ++r) runs.push_back(RunOnce(update, dump.words, dump.start));
    Report(dump.name, runs);
  }
  // Scrub results of one chunk in every PG, as "scrub result list" lists
  // them all (the process's scrub scheduler).
  {
    ScrubScheduler::ResultSet results;
    for (uint32_t i = 0; i < pgs; ++i) {
      dovex::orvo::store::QNChunkScrubResult result;
      result.pg_id = MakePGId(1, i);
      result.chunk_id = (uint64_t{i} << 20) + 1;
      result.result_flags = 0x09;
      for (uint32_t k = 0; k < EvenPoolCluster::kShards; ++k) {
        dovex::orvo::store::QNChunkShardScrubResult shard;
        shard.disk_id = 1 + (i + k) % (hosts * EvenPoolCluster::kDisksPerHost);
        shard.shard_idx = static_cast<int32_t>(k);
        shard.len = 1 << 20;
        result.shards[shard.disk_id] = shard;
      }
      results.insert(result);
    }
    ScrubScheduler::GetInstance().ScrubResultUpdate(results);
  }
  for (const char* format : {"--format=text", "--format=json"}) {
    std::vector<Round> runs;
    for (uint32_t r = 0; r < rounds; ++r) {
      runs.push_back(RunOnce(update, {"scrub", "result", "list", format}, command));
    }
    Report(format[9] == 'j' ? "scrub result list (json)" : "scrub result list (text)", runs);
  }
  // The disk manager last: once it runs, the topology reads its states.
  if (cluster.disks.Init() != 0) return 1;
  {
    std::promise<void> loaded;
    update.Submit([&] { loaded.set_value(); });
    loaded.get_future().wait();
  }
  std::vector<Round> runs;
  for (uint32_t r = 0; r < rounds; ++r) {
    runs.push_back(RunOnce(update, {"disk", "view", "dump"}, command));
  }
  Report("disk view dump", runs);

  update.Submit([&] { cluster.pgs->Clear(); });
  timer.CancelAllEvents();
  update.Stop();

  return 0;
}
