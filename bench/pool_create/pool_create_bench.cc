// Creating a large pool as the console does (PoolManager::CreatePool), over
// 834 hosts of 12 vdisks (EC 4+2 across hosts: 65,536 PGs), in memory with
// the store faked (writes complete on a thread of their own, as the store
// client's completions do) and the real update thread. The bench prints
//   - the wall time from the command to its answer;
//   - the update thread's tasks meanwhile: their number, their total, the
//     longest and those over 50 ms (a heartbeat batch or a console command
//     waits behind each of them);
//   - beside them, as the baseline, the longest wait of a probe task
//     submitted every millisecond while the creation runs: how long other
//     work of the update thread waited.
//
//   pool_create_bench [--hosts=834]
//
// The process logs at warning level.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/callback.h>

#include "bench_start.h"
#include "common/logger.h"
#include "common/safe_timer.h"
#include "even_pool_cluster.h"
#include "held_store.h"
#include "orvoconsole.pb.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "store/master/quarnel/topology/topology.h"
#include "task_timed_update.h"

namespace {

using dovex::orvo::Logger;
using dovex::orvo::bench::EvenPoolCluster;
using dovex::orvo::bench::LoadMasterConfig;
using dovex::orvo::bench::ParseUintFlags;
using dovex::orvo::bench::TaskTimedUpdate;
using CreateCall = dovex::orvo::bench::AwaitedCall;
using dovex::orvo::testing::HeldStore;
using namespace dovex::orvo::store::qn;
namespace logger = dovex::orvo::logger;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  uint32_t hosts = 834;
  ParseUintFlags(argc, argv, {{"--hosts=", &hosts}}, "pool_create_bench [--hosts=N]");
  if (hosts < EvenPoolCluster::kShards) {
    std::fprintf(stderr, "need at least %u hosts\n", EvenPoolCluster::kShards);
    return 2;
  }
  Logger::SetCoreSeverityLvl(logger::warning);
  // 42 PGs per vdisk: the root's 10,008 vdisks give the level's maximum,
  // 65,536 PGs.
  if (!LoadMasterConfig("[quarnel]\nqn_pool_default_pg_cnt_per_vdisk=42\n")) return 1;

  HeldStore store;
  TaskTimedUpdate update;
  QuarnelTimer timer;
  timer.SetTimer(std::make_unique<SafeTimer>());
  if (!update.Init()) return 1;
  const MasterEnv env{&timer, &update, &store};
  EvenPoolCluster cluster(env);
  std::string error;
  if (!cluster.Init(&error)) {
    std::fprintf(stderr, "topology: %s\n", error.c_str());
    return 1;
  }
  cluster.AddHosts(0, hosts);
  {
    // Policy 1 of the root: EC 4+2 across hosts.
    Topology& topo = *cluster.topology.GetTopo();
    std::unique_lock<std::shared_mutex> lock(topo.rwlock());
    StrategyInfo ec = DefaultStrategy();
    ec.protect_policy = ::store::PROTECT_POLICY_EC;
    ec.data_num = 4;
    ec.crc_num = 2;
    ec.min_authority_size = 4;
    topo.GetRootNotSafe(cluster.root_id)->config_strategy[1][1] = ec;
  }

  // The store's completions, on their own thread.
  store.Hold(true);
  std::atomic<bool> completing{true};
  std::thread completer([&] {
    while (completing) {
      store.CompleteAll();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  // A probe task every millisecond while the creation runs: its wait in the
  // queue is what other work of the update thread sees.
  std::atomic<bool> probing{true};
  std::atomic<Clock::rep> longest_wait{0};
  std::thread prober([&] {
    while (probing) {
      const auto sent = Clock::now();
      std::promise<void> ran;
      update.Submit([&] {
        const Clock::rep waited = (Clock::now() - sent).count();
        Clock::rep seen = longest_wait.load();
        while (waited > seen && !longest_wait.compare_exchange_weak(seen, waited)) {
        }
        ran.set_value();
      });
      ran.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  update.Record(true);
  CreateCall call;
  const auto start = Clock::now();
  update.Submit([&] {
    cluster.pools.CreatePool({{"name", "big"},
                              {"topoid", std::to_string(cluster.root_id)},
                              {"policy_number", "1"}},
                             call.ctx());
  });
  const std::string answer = call.Await();
  const auto took = Clock::now() - start;
  probing = false;
  prober.join();
  completing = false;
  completer.join();
  update.Record(false);

  const std::vector<Clock::duration> tasks = update.Lengths();
  Clock::duration total{};
  Clock::duration longest{};
  size_t over_50ms = 0;
  for (const Clock::duration& length : tasks) {
    total += length;
    longest = std::max(longest, length);
    over_50ms += length > std::chrono::milliseconds(50);
  }
  PoolContext pool;
  const bool found = cluster.pools.GetPoolContextByPoolId(1, &pool);
  std::printf("pool of %u PGs created over %u vdisks: \"%s\"\n",
              found ? pool.available_pg_cnt_ : 0, hosts * EvenPoolCluster::kDisksPerHost,
              answer.c_str());
  std::printf("%-52s %12.1f ms\n", "  command to answer (wall)", Ms(took));
  std::printf("%-52s %12.1f ms (%zu tasks)\n", "  update thread busy", Ms(total), tasks.size());
  std::printf("%-52s %12.1f ms\n", "  longest update-thread task", Ms(longest));
  std::printf("%-52s %12zu\n", "  update-thread tasks over 50 ms", over_50ms);
  std::vector<Clock::duration> sorted = tasks;
  std::sort(sorted.begin(), sorted.end(), std::greater<Clock::duration>());
  std::printf("%-52s", "  the longest tasks, in ms");
  for (size_t i = 0; i < sorted.size() && i < 4; ++i) std::printf(" %.1f", Ms(sorted[i]));
  std::printf("\n");
  std::printf("%-52s %12.1f ms\n", "  baseline: longest wait of a 1 ms probe task",
              Ms(Clock::duration(longest_wait.load())));

  update.Submit([&] { cluster.pgs->Clear(); });
  timer.CancelAllEvents();
  update.Stop();
  return 0;
}
