// The PG layer's answer to a host failure at scale: 65,536 PGs of 6 shards
// (EC 4+2 across hosts) over 834 hosts of 12 vdisks, in memory, with the
// store faked (writes complete at once) and the real update thread, timer,
// pools, maps and event queue. One host's 12 vdisks go down; the bench
// prints
//   - the wall time until every PG on the host has run its events (the
//     shard's ISE_DW and the PG's RE_DOWN) and the action of its new state,
//     and until the event chain settled;
//   - the update thread's busy time over the same spans, and the events it
//     moved per second of it;
//   - beside them, as the baseline, one publication of the pool's map (the
//     event cycle publishes each changed pool twice) and the bare moves of
//     the same events through the machines;
//   - the update thread's tasks until the chain settled (longest, those over
//     50 ms), the update-thread time of each event cycle, and the map
//     versions published.
// The vdisk collection window (qn_pg_check_vdisk_interval_ms) is set to 1 ms
// so that the wall time shows the machinery rather than the window; the
// pauses of the event check and between cycles keep their defaults (10 ms).
// The state actions are counters here: the machines' own actions are not
// part of this figure.
//
// Then the same host's vdisks die, with the recovery and migration
// machines' own actions and agents that answer every command at once: each
// affected PG is sealed on its live shards, gets a replacement shard for the
// dead position, is back-filled and turns active again; its check done, the
// read-write machine folds the replacement into the init set and the PG is
// read-write again. The bench prints the wall and update-thread time (its
// tasks' time and its CPU time) until every affected PG is active again and
// until it is read-write again,
// the update thread's tasks (a cycle's steps: moves, publications, the
// batch's actions) with the longest one and those over 50 ms, the
// update-thread time of each event cycle with its longest moves and actions,
// the map versions published, and how much of the update thread's time the
// machines' actions took.
//
//   pg_event_bench [--pgs=65536] [--hosts=834] [--info_log=1]
//
// With --info_log=1 the dead host's heal runs with the log at info, written
// to files as the sample log settings write them, and the bench prints the
// lines and bytes it wrote, per affected PG and by the call sites that wrote
// the most (the figures of that run are then slower than the others).
//
// Last, a second pool of as many PGs is created on the same root through
// placement, and the bench prints the update thread's time for it.
//
// The process logs at warning level.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_start.h"
#include "chunk_distribution_map.pb.h"
#include "common/logger.h"
#include "common/safe_timer.h"
#include "even_pool_cluster.h"
#include "info_log_meter.h"
#include "fake_disk_manager.h"
#include "held_store.h"
#include "instant_agents.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/init_shard_fsm.h"
#include "store/master/quarnel/pg_management/migration_pg_fsm.h"
#include "store/master/quarnel/pg_management/pg_command_layer.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/pg_management/recovery_throttle.h"
#include "store/master/quarnel/pg_management/rw_pg_fsm.h"
#include "store/master/quarnel/pg_management/shard_fsm.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "temp_path.h"

namespace {

using dovex::orvo::Logger;
using dovex::orvo::store::MasterConfig;
using dovex::orvo::testing::HeldStore;
using dovex::orvo::bench::CountingThrottle;
using dovex::orvo::bench::EvenPoolCluster;
using dovex::orvo::bench::InfoLogMeter;
using dovex::orvo::bench::LoadMasterConfig;
using dovex::orvo::bench::ParseUintFlags;
using dovex::orvo::bench::InstantAgents;
using dovex::orvo::store::qn::testing::FakeDiskManager;
using namespace dovex::orvo::store::qn;
namespace logger = dovex::orvo::logger;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDisksPerHost = EvenPoolCluster::kDisksPerHost;
constexpr uint32_t kShards = EvenPoolCluster::kShards;
constexpr uint8_t kPool = 1;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The update thread, timing every task it runs; while recording, each task's
// start and length are kept, whether it began an event cycle (it took
// events out of the queues: a cycle's moves), and how much of it the
// machines' actions took.
class TimedUpdate : public QuarnelUpdate {
 public:
  struct Span {
    Clock::time_point start;
    Clock::duration length;
    bool cycle_start = false;
    Clock::duration actions{};
  };
  Clock::duration busy() const { return Clock::duration(busy_.load()); }
  // The events queued now (both queues); read on the update thread around
  // each recorded task.
  void SetQueueProbe(std::function<size_t()> queued) { queued_ = std::move(queued); }
  // Called by a timed action on the update thread: adds to the task's share.
  void AddActionTime(Clock::duration took) { task_actions_ += took; }
  void Record(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (on && !recording_) spans_.clear();
    recording_ = on;
  }
  std::vector<Span> Spans() {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }

 protected:
  std::optional<Refusal> Enqueue(Task task) override {
    return QuarnelUpdate::Enqueue([this, task = std::move(task)] {
      const size_t queued_before = queued_ ? queued_() : 0;
      task_actions_ = Clock::duration{};
      const auto start = Clock::now();
      task();
      const auto length = Clock::now() - start;
      busy_ += length.count();
      const bool took_events = queued_ && queued_() < queued_before;
      std::lock_guard<std::mutex> lock(mu_);
      if (recording_) spans_.push_back({start, length, took_events, task_actions_});
    });
  }

 private:
  std::atomic<Clock::rep> busy_{0};
  std::function<size_t()> queued_;  // set before the first recorded task
  Clock::duration task_actions_{};  // update thread only
  std::mutex mu_;
  bool recording_ = false;
  std::vector<Span> spans_;
};

// What held the update thread: its tasks' total, the longest, and those
// longer than 50 ms (a heartbeat batch waits behind each of them); the
// event cycles, each from the task that took its events (its moves) to the
// next cycle's, so with its publications, its batch's actions and the
// completions and vdisk events that ran meanwhile; and the longest of the
// cycles' moves and of one task's actions.
struct Holds {
  size_t tasks = 0;
  Clock::duration total{};
  Clock::duration longest{};
  size_t over_50ms = 0;
  std::vector<Clock::duration> cycles;
  Clock::duration longest_moves{};
  Clock::duration longest_actions{};
};
Holds Summarize(const std::vector<TimedUpdate::Span>& spans) {
  Holds h;
  for (const TimedUpdate::Span& span : spans) {
    ++h.tasks;
    h.total += span.length;
    h.longest = std::max(h.longest, span.length);
    h.over_50ms += span.length > std::chrono::milliseconds(50);
    if (span.cycle_start) {
      h.cycles.emplace_back();
      h.longest_moves = std::max(h.longest_moves, span.length);
    }
    if (!h.cycles.empty()) h.cycles.back() += span.length;
    h.longest_actions = std::max(h.longest_actions, span.actions);
  }
  return h;
}

void PrintHolds(const Holds& h, uint64_t versions, Clock::duration one_publication) {
  std::printf("  update-thread tasks: %zu, %.1f ms in all; longest %.1f ms; over 50 ms: %zu\n",
              h.tasks, Ms(h.total), Ms(h.longest), h.over_50ms);
  std::printf("  event cycles: %zu; update-thread ms per cycle:", h.cycles.size());
  for (Clock::duration cycle : h.cycles) std::printf(" %.0f", Ms(cycle));
  std::printf("\n");
  std::printf("    of a cycle, the longest moves (events taken, machines moved): %.1f ms; the "
              "longest batch of actions in one task: %.1f ms\n",
              Ms(h.longest_moves), Ms(h.longest_actions));
  std::printf("  map versions published: %llu (one publication of the pool's map: about %.0f ms, "
              "twice per cycle)\n",
              static_cast<unsigned long long>(versions), Ms(one_publication));
}

// The CPU time the calling thread has used so far.
Clock::duration ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Runs `work` on the update thread and waits for it.
template <class Work>
void OnUpdateThread(QuarnelUpdate& update, Work work) {
  std::promise<void> done;
  update.Submit([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

struct Settings {
  uint32_t pgs = 65536;
  uint32_t hosts = 834;
  uint32_t info_log = 0;
};

Settings Parse(int argc, char** argv) {
  Settings s;
  ParseUintFlags(argc, argv,
                 {{"--pgs=", &s.pgs}, {"--hosts=", &s.hosts}, {"--info_log=", &s.info_log}},
                 "pg_event_bench [--pgs=N] [--hosts=N] [--info_log=1]");
  if (s.hosts < kShards || s.pgs == 0 || s.pgs > (1u << 24)) {
    std::fprintf(stderr, "need at least %u hosts and 1 to 16777216 PGs\n", kShards);
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = Parse(argc, argv);
  std::unique_ptr<InfoLogMeter> info_log;
  if (settings.info_log != 0) info_log = std::make_unique<InfoLogMeter>();
  Logger::SetCoreSeverityLvl(logger::warning);
  if (!LoadMasterConfig("[quarnel]\nqn_pg_check_vdisk_interval_ms=1\n")) return 1;
  std::string error;

  HeldStore store;
  TimedUpdate update;
  QuarnelTimer timer;
  timer.SetTimer(std::make_unique<SafeTimer>());
  if (!update.Init()) return 1;
  const MasterEnv env{&timer, &update, &store};
  EvenPoolCluster cluster(env);
  if (!cluster.Init(&error)) {
    std::fprintf(stderr, "topology: %s\n", error.c_str());
    return 1;
  }
  FakeDiskManager& disk_states = cluster.disk_states;
  CDMapMgt& maps = cluster.maps;
  PGMgt& pgs = *cluster.pgs;
  PoolEventCollect& events = *cluster.events;
  update.SetQueueProbe(
      [&events] { return events.PoolIsInternalEventSize() + events.PoolExternalEventSize(); });
  const std::vector<std::vector<uint32_t>> host_disks = cluster.AddHosts(0, settings.hosts);

  // The pool (EC 4+2 across hosts) and its PGs, laid out evenly without
  // placement.
  PoolContext pool;
  if (!cluster.AddPool(kPool, settings.pgs, &pool)) {
    std::fprintf(stderr, "pool list\n");
    return 1;
  }
  Clock::duration first_publish{}, unchanged_publish{};
  OnUpdateThread(update, [&] {
    cluster.LayOutEvenly(pool, host_disks);
    auto start = Clock::now();
    maps.NotifyChangeInUpdateThreadSync(pool);
    first_publish = Clock::now() - start;
    start = Clock::now();
    maps.NotifyChangeInUpdateThreadSync(pool);
    unchanged_publish = Clock::now() - start;
  });

  // The PGs on the failing host, and a counter as the degraded state's action.
  const uint32_t failing = settings.hosts / 2;
  std::set<uint32_t> affected;
  OnUpdateThread(update, [&] {
    for (uint32_t vdisk : host_disks[failing]) {
      if (const auto* list = pgs.GetPGIdsByVDiskID(vdisk)) affected.insert(list->begin(), list->end());
    }
  });
  std::mutex mu;
  std::condition_variable cv;
  size_t actions = 0;
  Clock::time_point last_action;
  Clock::duration busy_at_last_action{};
  PGStateActions(kPGRecoverFSM)[R_DGR] = [&](void*) {
    std::lock_guard<std::mutex> lock(mu);
    if (++actions == affected.size()) {
      last_action = Clock::now();
      busy_at_last_action = update.busy();
      cv.notify_all();
    }
  };

  // The host goes down.
  const uint64_t down_version_before = maps.GetCDMapVerByPoolId(kPool);
  update.Record(true);
  const Clock::duration busy_before = update.busy();
  const auto start = Clock::now();
  for (uint32_t vdisk : host_disks[failing]) {
    disk_states.states[vdisk] = DiskDown;
    update.Submit([&pgs, vdisk] { pgs.NotifyVdiskEvent(kTopoEventDown, vdisk); });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(2), [&] { return actions >= affected.size(); })) {
      std::fprintf(stderr, "only %zu of %zu PGs ran their action\n", actions, affected.size());
      return 1;
    }
  }
  // The chain settles once a cycle takes nothing.
  bool settled = false;
  Clock::time_point settled_at;
  while (!settled) {
    OnUpdateThread(update, [&] {
      settled = !pgs.running_event() && events.PoolIsInternalEventSize() == 0 &&
                events.PoolExternalEventSize() == 0;
    });
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  settled_at = Clock::now();
  const Clock::duration busy_settled = update.busy() - busy_before;
  const Holds down_holds = Summarize(update.Spans());
  update.Record(false);
  const uint64_t down_versions = maps.GetCDMapVerByPoolId(kPool) - down_version_before;
  const Clock::duration busy_actions = busy_at_last_action - busy_before;

  // The baseline: the same events moved through the machines alone.
  Clock::duration bare{}, stored_form{};
  OnUpdateThread(update, [&] {
    ::store::DBCDMapInfo record;
    const auto t = Clock::now();
    for (uint32_t i = 0; i < settings.pgs; ++i) pgs.GetDBPGInfo(MakePGId(kPool, i), record.add_pgs_set());
    stored_form = Clock::now() - t;
  });
  OnUpdateThread(update, [&] {
    std::vector<std::unique_ptr<PGInfo>> copies;
    for (uint32_t pg_id : affected) {
      auto copy = std::make_unique<PGInfo>();
      copy->pg_id = pg_id;
      copy->init_set.emplace(1, std::make_unique<ShardInfo>(1, pg_id, 1, ISS_UPED, kInitShardFSM,
                                                            0, 0, 0));
      copies.push_back(std::move(copy));
    }
    const auto t = Clock::now();
    for (auto& copy : copies) {
      InitShardFsmHandler::GetInstance().ShardFsmRun(copy->init_set.at(1).get(), ISE_DW);
      RecoverPGFsmHandler::GetInstance().PGFsmRun(copy.get(), RE_DOWN);
      RecoverPGFsmHandler::GetInstance().PGFsmExecAction(copy.get());
    }
    bare = Clock::now() - t;
  });
  PGStateActions(kPGRecoverFSM)[R_DGR] = nullptr;

  const size_t moved = affected.size() * 2;  // ISE_DW and RE_DOWN per PG
  std::printf("pg_event_bench: %u PGs x %u shards over %u vdisks (%u hosts x %u), store faked\n",
              settings.pgs, kShards, settings.hosts * kDisksPerHost, settings.hosts,
              kDisksPerHost);
  std::printf("host of %u vdisks down: %zu PGs affected, %zu events\n", kDisksPerHost,
              affected.size(), moved);
  std::printf("%-58s %10s %12s\n", "", "wall ms", "update ms");
  std::printf("%-58s %10.1f %12.1f\n", "every affected PG ran its events and actions",
              Ms(last_action - start), Ms(busy_actions));
  std::printf("%-58s %10.1f %12.1f\n", "the event chain settled", Ms(settled_at - start),
              Ms(busy_settled));
  std::printf("%-58s %10s %12.0f\n", "update-thread events/s (to the last action)", "",
              moved / std::chrono::duration<double>(busy_actions).count());
  std::printf("baseline:\n");
  std::printf("%-58s %10s %12.1f\n", "  one publication of the pool's map, first (all PGs new)", "",
              Ms(first_publish));
  std::printf("%-58s %10s %12.1f\n", "  one publication of the pool's map, unchanged", "",
              Ms(unchanged_publish));
  std::printf("%-58s %10s %12.1f\n", "  of which the registry's stored form of every PG", "",
              Ms(stored_form));
  std::printf("%-58s %10s %12.2f\n", "  the same events through the bare machines", "", Ms(bare));
  std::printf("target: under 100 ms of update-thread time until the last action\n");
  std::printf("the host down, until the event chain settled:\n");
  PrintHolds(down_holds, down_versions, unchanged_publish);

  // ---- The host's vdisks die: the machines' own actions, agents that
  // answer at once. Each action is timed, and the PGs whose active state's
  // action ran again are counted.
  InstantAgents agents;
  CountingThrottle throttle;
  pgs.SetCommandLayer(&agents);
  pgs.SetRecoveryThrottle(&throttle);
  InstallRecoverPGActions();
  InstallMigrationPGActions();
  InstallRWPGActions();
  InstallInitShardActions(pgs);
  Clock::duration action_time{};
  Clock::duration wait_disk_time{};  // of which placing replacement shards
  size_t action_runs = 0;
  std::set<uint32_t> active_again;
  std::set<uint32_t> read_write_again;
  Clock::time_point last_read_write{};
  // The update thread's CPU time at the start and when the last PG turned
  // active and read-write: beside its tasks' wall time, which a busy
  // machine stretches.
  Clock::duration cpu_start{};
  Clock::duration cpu_active{};
  Clock::duration cpu_read_write{};
  const std::set<uint32_t> affected_set(affected.begin(), affected.end());
  for (int32_t machine : {kPGRecoverFSM, kPGMigrationFSM, kPGRWFSM}) {
    FsmAction* slots = PGStateActions(machine);
    for (uint32_t state = 0; state < g_PG_desc[machine].state_cnt; ++state) {
      FsmAction inner = slots[state];
      const bool active = machine == kPGRecoverFSM && state == R_ACT;
      const bool wait_disk = machine == kPGRecoverFSM && state == R_WTD;
      const bool read_write = machine == kPGRWFSM && state == RW_W;
      slots[state] = [&, inner, active, wait_disk, read_write](void* arg) {
        const auto t = Clock::now();
        inner(arg);
        const Clock::duration took = Clock::now() - t;
        action_time += took;
        update.AddActionTime(took);
        if (wait_disk) wait_disk_time += took;
        ++action_runs;
        if (active) {
          std::lock_guard<std::mutex> lock(mu);
          active_again.insert(static_cast<PGInfo*>(arg)->pg_id);
          if (active_again.size() == affected.size()) {
            last_action = Clock::now();
            cpu_active = ThreadCpu();
            cv.notify_all();
          }
        }
        const uint32_t pg_id = static_cast<PGInfo*>(arg)->pg_id;
        if (read_write && affected_set.count(pg_id) != 0) {
          std::lock_guard<std::mutex> lock(mu);
          read_write_again.insert(pg_id);
          if (read_write_again.size() == affected.size()) {
            last_read_write = Clock::now();
            cpu_read_write = ThreadCpu();
            cv.notify_all();
          }
        }
      };
    }
  }
  const uint64_t version_before = maps.GetCDMapVerByPoolId(kPool);
  if (info_log) info_log->Start();
  update.Record(true);
  OnUpdateThread(update, [&] { cpu_start = ThreadCpu(); });
  const Clock::duration dead_busy_before = update.busy();
  const auto dead_start = Clock::now();
  for (uint32_t vdisk : host_disks[failing]) {
    disk_states.states[vdisk] = DiskDead;
    update.Submit([&pgs, vdisk] { pgs.NotifyVdiskEvent(kTopoEventDead, vdisk); });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(5),
                     [&] { return active_again.size() >= affected.size(); })) {
      std::fprintf(stderr, "only %zu of %zu PGs are active again\n", active_again.size(),
                   affected.size());
      return 1;
    }
  }
  const Clock::duration dead_busy_active = update.busy() - dead_busy_before;
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(5),
                     [&] { return read_write_again.size() >= affected.size(); })) {
      std::fprintf(stderr, "only %zu of %zu PGs are read-write again\n",
                   read_write_again.size(), affected.size());
      return 1;
    }
  }
  const Clock::duration dead_busy_read_write = update.busy() - dead_busy_before;
  // Settled: nothing queued and the update thread idle for 200 ms.
  for (Clock::duration idle{}; idle < std::chrono::milliseconds(200);) {
    const Clock::duration busy = update.busy();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool quiet = update.busy() == busy && events.PoolIsInternalEventSize() == 0 &&
                       events.PoolExternalEventSize() == 0;
    idle = quiet ? idle + std::chrono::milliseconds(50) : Clock::duration{};
  }
  update.Record(false);
  InfoLogMeter::Written logged;
  if (info_log) logged = info_log->Stop();
  const Holds holds = Summarize(update.Spans());
  const uint64_t versions = maps.GetCDMapVerByPoolId(kPool) - version_before;
  // Read-write and active, the dead vdisk's position held by a replacement
  // in the init set, nothing left in the recovery set.
  size_t replaced = 0;
  OnUpdateThread(update, [&] {
    const std::set<uint32_t> dead(host_disks[failing].begin(), host_disks[failing].end());
    for (uint32_t pg_id : affected) {
      const PGInfo* pg = pgs.GetPGInfoByPGId(pg_id);
      bool on_dead = false;
      for (const auto& entry : pg->init_set) on_dead |= dead.count(entry.first) != 0;
      replaced += pg->pg_fsm_table[kPGRecoverFSM] == R_ACT && pg->pg_fsm_table[kPGRWFSM] == RW_W &&
                  pg->init_set.size() == kShards && pg->recovery_set.empty() && !on_dead;
    }
  });

  std::printf("host of %u vdisks dead, the machines' own actions, agents answering at once:\n",
              kDisksPerHost);
  std::printf("%-58s %10s %12s %12s\n", "", "wall ms", "update ms", "update cpu");
  std::printf("%-58s %10.1f %12.1f %12.1f\n", "every affected PG active again on a replacement shard",
              Ms(last_action - dead_start), Ms(dead_busy_active), Ms(cpu_active - cpu_start));
  std::printf("%-58s %10.1f %12.1f %12.1f\n", "every affected PG read-write again, replacement folded in",
              Ms(last_read_write - dead_start), Ms(dead_busy_read_write), Ms(cpu_read_write - cpu_start));
  std::printf("  PGs read-write on their replacement: %zu of %zu; commands answered: %zu; bandwidth held: "
              "%lld MB/s\n",
              replaced, affected.size(), agents.answered(),
              static_cast<long long>(throttle.held()));
  PrintHolds(holds, versions, unchanged_publish);
  std::printf("  of the update thread's time, the machines' actions: %.1f ms (%zu runs, %.1f us "
              "each)\n",
              Ms(action_time), action_runs,
              action_runs ? Ms(action_time) * 1000 / action_runs : 0.0);
  std::printf("    of which placing the replacement shards (waiting for disk): %.1f ms\n",
              Ms(wait_disk_time));
  std::printf("target: no update-thread task (so no event cycle's step) over 50 ms\n");
  if (info_log) {
    std::printf("  the heal's info log: %zu lines, %.1f MB, %.1f KB per affected PG; the sites "
                "that wrote the most:\n",
                logged.lines, logged.bytes / 1e6, logged.bytes / 1e3 / affected.size());
    for (size_t i = 0; i < logged.sites.size() && i < 8; ++i) {
      const InfoLogMeter::Site& site = logged.sites[i];
      std::printf("    %-40s %8zu lines %8.1f MB\n", site.site.c_str(), site.lines,
                  site.bytes / 1e6);
    }
  }
  for (int32_t machine : {kPGRecoverFSM, kPGMigrationFSM, kPGRWFSM}) {
    for (uint32_t state = 0; state < g_PG_desc[machine].state_cnt; ++state) {
      PGStateActions(machine)[state] = nullptr;
    }
  }
  ShardStateActions(kInitShardFSM)[ISS_DOWN] = nullptr;
  pgs.SetCommandLayer(nullptr);

  // ---- A second pool as large, created on the same root: every PG placed
  // (one placement batch), registered and the map published, within one
  // task of the update thread.
  PoolContext second = pool;
  second.pool_id_ = kPool + 1;
  second.name_ = "bench2";
  bool created = false;
  Clock::duration create_took{};
  OnUpdateThread(update, [&] {
    const auto t = Clock::now();
    created = pgs.ExpandPGsByPoolId(second, 0, settings.pgs) ==
              dovex::orvo::store::StoreOutcome::kStored;
    create_took = Clock::now() - t;
  });
  std::printf("a second pool of %u PGs created on the update thread:\n", settings.pgs);
  std::printf("%-58s %10s %12.1f%s\n", "  placed, registered and its map published", "",
              Ms(create_took), created ? "" : " (FAILED)");
  std::printf("%-58s %10s %12.1f\n", "  baseline: of which one first publication (above)", "",
              Ms(first_publish));

  pgs.Clear();
  timer.CancelAllEvents();
  update.Stop();
  return 0;
}
