// A host failure under 65,536 PGs of 6 shards (EC 4+2 across hosts, 834
// hosts of 12 vdisks), in memory with the store faked and agents that end
// every command at once, healed twice: once on a quiet master, once while
// outside callers flood the update pool through the RPC hand-off and keep its
// queue at the bound. Each time a host's 12 vdisks die and the bench prints
// the time until every affected PG is active again on a replacement shard and
// until it is read-write again with the replacement folded into its init set,
// how many PGs were left behind, and what the flood got: its calls, those
// answered ELIMIT and those the update thread ran.
//
// The master's own work (the vdisk analysis, the event cycles, the
// machines' completions and bandwidth returns) is never refused and queues
// apart from the outside calls, which get a ninth of the update thread while
// it has work: the flooded run should heal within a few times the quiet one.
//
//   flood_heal_bench [--pgs=65536] [--hosts=834] [--flood_threads=2]
//                    [--flood_call_us=5] [--flood_pause_us=50]
//
// --flood_call_us is the update thread's work per outside call (a busy
// wait), --flood_pause_us the pause of a refused caller before its next call.
// The process logs at warning level.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_start.h"
#include "common/logger.h"
#include "common/safe_timer.h"
#include "even_pool_cluster.h"
#include "held_store.h"
#include "instant_agents.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/service/call_handoff.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/init_shard_fsm.h"
#include "store/master/quarnel/pg_management/migration_pg_fsm.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/pg_management/rw_pg_fsm.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "temp_path.h"

namespace {

using dovex::orvo::Logger;
using dovex::orvo::bench::CountingThrottle;
using dovex::orvo::bench::EvenPoolCluster;
using dovex::orvo::bench::LoadMasterConfig;
using dovex::orvo::bench::ParseUintFlags;
using dovex::orvo::bench::InstantAgents;
using dovex::orvo::store::MasterConfig;
using dovex::orvo::store::RpcContext;
using dovex::orvo::testing::HeldStore;
using namespace dovex::orvo::store::qn;
namespace logger = dovex::orvo::logger;
namespace rpc = dovex::orvo::rpc;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kPool = 1;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Settings {
  uint32_t pgs = 65536;
  uint32_t hosts = 834;
  uint32_t flood_threads = 2;
  uint32_t flood_call_us = 5;
  uint32_t flood_pause_us = 50;
};

Settings Parse(int argc, char** argv) {
  Settings s;
  ParseUintFlags(argc, argv,
                 {{"--pgs=", &s.pgs},
                  {"--hosts=", &s.hosts},
                  {"--flood_threads=", &s.flood_threads},
                  {"--flood_call_us=", &s.flood_call_us},
                  {"--flood_pause_us=", &s.flood_pause_us}},
                 "flood_heal_bench [--pgs=N] [--hosts=N] [--flood_threads=N] "
                 "[--flood_call_us=N] [--flood_pause_us=N]");
  if (s.hosts < 2 * EvenPoolCluster::kShards || s.pgs == 0 || s.pgs > (1u << 24) ||
      s.flood_threads == 0) {
    std::fprintf(stderr, "need at least %u hosts, 1 to 16777216 PGs and a flood thread\n",
                 2 * EvenPoolCluster::kShards);
    std::exit(2);
  }
  return s;
}

// Runs `work` on the update thread (as the master's own work) and waits.
template <class Work>
void OnUpdateThread(QuarnelUpdate& update, Work work) {
  std::promise<void> done;
  update.Submit([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Outside callers: threads that hand calls to the update thread through the
// RPC hand-off, one after the other, as a flood of peers would; a refused
// caller calls again after `pause_us` (a network round trip), and each call
// the update thread runs holds it `call_us`.
class OutsideFlood {
 public:
  OutsideFlood(QuarnelUpdate& update, uint32_t threads, uint32_t call_us, uint32_t pause_us)
      : update_(update), call_us_(call_us), pause_us_(pause_us) {
    for (uint32_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Fire(); });
  }
  ~OutsideFlood() { Stop(); }
  // Stops firing and waits until every call fired is answered.
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    while (refused_.load() + ran_.load() < fired_.load()) std::this_thread::yield();
  }
  uint64_t fired() const { return fired_.load(); }
  uint64_t refused() const { return refused_.load(); }
  uint64_t ran() const { return ran_.load(); }

 private:
  // One call: its controller carries the refusal's code.
  struct Call : RpcContext {
    explicit Call(OutsideFlood* flood) : RpcContext(nullptr, nullptr, nullptr, &Done), of(flood) {
      controller = &cntl;
    }
    // The call's last touch of the flood.
    static void Done(std::shared_ptr<RpcContext> ctx) {
      auto* call = static_cast<Call*>(ctx.get());
      call->refused = call->cntl.ErrorCode() == rpc::ELIMIT;
      ++(call->refused ? call->of->refused_ : call->of->ran_);
    }
    rpc::Controller cntl;
    OutsideFlood* of;
    std::atomic<bool> refused{false};  // answered at once, on the caller's thread
  };

  void Fire() {
    while (!stop_) {
      ++fired_;
      auto call = std::make_shared<Call>(this);
      HandToUpdateThread(update_, call, [this](const std::shared_ptr<RpcContext>& ctx) {
        const auto until = Clock::now() + std::chrono::microseconds(call_us_);
        while (Clock::now() < until) {
        }
        ctx->callback(ctx);
      });
      if (call->refused) std::this_thread::sleep_for(std::chrono::microseconds(pause_us_));
    }
  }

  QuarnelUpdate& update_;
  const uint32_t call_us_;
  const uint32_t pause_us_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> fired_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> ran_{0};
  std::vector<std::thread> threads_;
};

// The affected PGs of one failure, as their actions see them: when the last
// one turned active again and when the last one turned read-write again.
// The actions run on the update thread; the bench waits on the condition.
struct Healing {
  std::set<uint32_t> affected;
  std::set<uint32_t> active;
  std::set<uint32_t> read_write;
  Clock::time_point all_active;
  Clock::time_point all_read_write;
  std::mutex mu;
  std::condition_variable cv;

  void Note(std::set<uint32_t>& reached, Clock::time_point& when, uint32_t pg_id) {
    std::lock_guard<std::mutex> lock(mu);
    if (affected.count(pg_id) == 0 || !reached.insert(pg_id).second) return;
    if (reached.size() == affected.size()) {
      when = Clock::now();
      cv.notify_all();
    }
  }
  bool Wait(const std::set<uint32_t>& reached) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(10),
                       [&] { return reached.size() >= affected.size(); });
  }
};

// The active and read-write states' actions, wrapped to tell `*healing`.
void WatchHealing(std::atomic<Healing*>* healing) {
  struct Watched {
    int32_t machine;
    uint32_t state;
    bool active;
  };
  for (const Watched& w : {Watched{kPGRecoverFSM, R_ACT, true}, Watched{kPGRWFSM, RW_W, false}}) {
    FsmAction inner = PGStateActions(w.machine)[w.state];
    PGStateActions(w.machine)[w.state] = [inner, healing, w](void* arg) {
      if (inner) inner(arg);
      Healing* h = healing->load();
      if (h == nullptr) return;
      const uint32_t pg_id = static_cast<PGInfo*>(arg)->pg_id;
      if (w.active) {
        h->Note(h->active, h->all_active, pg_id);
      } else {
        h->Note(h->read_write, h->all_read_write, pg_id);
      }
    };
  }
}

struct Outcome {
  size_t affected = 0;
  double active_ms = 0;
  double read_write_ms = 0;
  size_t left_behind = 0;
  uint64_t fired = 0;
  uint64_t refused = 0;
  uint64_t ran = 0;
  bool healed = false;
};

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = Parse(argc, argv);
  Logger::SetCoreSeverityLvl(logger::warning);
  if (!LoadMasterConfig("[quarnel]\nqn_pg_check_vdisk_interval_ms=1\n")) return 1;
  std::string error;

  HeldStore store;
  QuarnelUpdate update;
  QuarnelTimer timer;
  timer.SetTimer(std::make_unique<SafeTimer>());
  if (!update.Init()) return 1;
  const MasterEnv env{&timer, &update, &store};
  EvenPoolCluster cluster(env);
  if (!cluster.Init(&error)) {
    std::fprintf(stderr, "topology: %s\n", error.c_str());
    return 1;
  }
  PGMgt& pgs = *cluster.pgs;
  const std::vector<std::vector<uint32_t>> host_disks = cluster.AddHosts(0, settings.hosts);
  PoolContext pool;
  if (!cluster.AddPool(kPool, settings.pgs, &pool)) {
    std::fprintf(stderr, "pool list\n");
    return 1;
  }
  OnUpdateThread(update, [&] {
    cluster.LayOutEvenly(pool, host_disks);
    cluster.maps.NotifyChangeInUpdateThreadSync(pool);
  });

  InstantAgents agents;
  CountingThrottle throttle;
  pgs.SetCommandLayer(&agents);
  pgs.SetRecoveryThrottle(&throttle);
  InstallRecoverPGActions();
  InstallMigrationPGActions();
  InstallRWPGActions();
  InstallInitShardActions(pgs);
  std::atomic<Healing*> watching{nullptr};
  WatchHealing(&watching);

  // One host's vdisks die; with `flood`, outside callers keep the queue full
  // from before the failure until every affected PG is read-write again.
  auto fail_host = [&](uint32_t host, bool flood) {
    Outcome out;
    Healing healing;
    const std::set<uint32_t> dead(host_disks[host].begin(), host_disks[host].end());
    OnUpdateThread(update, [&] {
      for (uint32_t vdisk : dead) {
        if (const auto* list = pgs.GetPGIdsByVDiskID(vdisk)) {
          healing.affected.insert(list->begin(), list->end());
        }
      }
    });
    out.affected = healing.affected.size();
    watching = &healing;
    std::unique_ptr<OutsideFlood> outside;
    if (flood) {
      outside = std::make_unique<OutsideFlood>(update, settings.flood_threads,
                                               settings.flood_call_us, settings.flood_pause_us);
      // Full before the failure: the flood is refused.
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (outside->refused() == 0 && Clock::now() < give_up) std::this_thread::yield();
      if (outside->refused() == 0) std::fprintf(stderr, "the flood never filled the queue\n");
    }
    const auto start = Clock::now();
    for (uint32_t vdisk : dead) {
      cluster.disk_states.states[vdisk] = DiskDead;
      update.Submit([&pgs, vdisk] { pgs.NotifyVdiskEvent(kTopoEventDead, vdisk); });
    }
    out.healed = healing.Wait(healing.active) && healing.Wait(healing.read_write);
    if (outside) {
      outside->Stop();
      out.fired = outside->fired();
      out.refused = outside->refused();
      out.ran = outside->ran();
    }
    watching = nullptr;
    if (!out.healed) return out;
    out.active_ms = Ms(healing.all_active - start);
    out.read_write_ms = Ms(healing.all_read_write - start);
    // Left behind: not active, not read-write, still on a dead vdisk, or
    // with something left to recover.
    OnUpdateThread(update, [&] {
      for (uint32_t pg_id : healing.affected) {
        const PGInfo* pg = pgs.GetPGInfoByPGId(pg_id);
        bool on_dead = false;
        for (const auto& entry : pg->init_set) on_dead |= dead.count(entry.first) != 0;
        out.left_behind += !(pg->pg_fsm_table[kPGRecoverFSM] == R_ACT &&
                             pg->pg_fsm_table[kPGRWFSM] == RW_W &&
                             pg->init_set.size() == EvenPoolCluster::kShards &&
                             pg->recovery_set.empty() && !on_dead);
      }
    });
    return out;
  };

  std::printf("flood_heal_bench: %u PGs x %u shards over %u vdisks (%u hosts x %u), store "
              "faked, agents answering at once\n",
              settings.pgs, EvenPoolCluster::kShards,
              settings.hosts * EvenPoolCluster::kDisksPerHost, settings.hosts,
              EvenPoolCluster::kDisksPerHost);
  std::printf("flood: %u threads of outside calls through the RPC hand-off, %u us of update "
              "thread each, a refused caller calls again after %u us; outside bound %zu\n",
              settings.flood_threads, settings.flood_call_us, settings.flood_pause_us,
              QuarnelUpdate::kDefaultQueueBound);
  std::printf("%-22s %8s %12s %15s %12s %12s %12s %12s\n", "a host of 12 vdisks dies", "PGs",
              "active ms", "read-write ms", "left behind", "outside", "ELIMIT", "ran");
  const struct {
    const char* name;
    uint32_t host;
    bool flood;
  } runs[] = {{"quiet", settings.hosts / 3, false},
              {"outside flood", 2 * settings.hosts / 3, true}};
  int failed = 0;
  for (const auto& run : runs) {
    const Outcome out = fail_host(run.host, run.flood);
    if (!out.healed) {
      std::printf("%-22s %8zu  NOT HEALED within 10 minutes\n", run.name, out.affected);
      ++failed;
      continue;
    }
    std::printf("%-22s %8zu %12.1f %15.1f %12zu %12llu %12llu %12llu\n", run.name, out.affected,
                out.active_ms, out.read_write_ms, out.left_behind,
                static_cast<unsigned long long>(out.fired),
                static_cast<unsigned long long>(out.refused),
                static_cast<unsigned long long>(out.ran));
    failed += out.left_behind != 0;
  }
  std::printf("bandwidth still held: %lld MB/s\n", static_cast<long long>(throttle.held()));

  for (int32_t machine : {kPGRecoverFSM, kPGMigrationFSM, kPGRWFSM}) {
    for (uint32_t state = 0; state < g_PG_desc[machine].state_cnt; ++state) {
      PGStateActions(machine)[state] = nullptr;
    }
  }
  ShardStateActions(kInitShardFSM)[ISS_DOWN] = nullptr;
  pgs.SetCommandLayer(nullptr);
  OnUpdateThread(update, [&] { pgs.Clear(); });
  timer.CancelAllEvents();
  update.Stop();
  return failed == 0 ? 0 : 1;
}
