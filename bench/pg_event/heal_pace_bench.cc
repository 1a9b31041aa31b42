// Healing pace under the recovery bandwidth account: one vdisk of a pool
// dies and the master heals its PGs with its own PG command layer and its own
// account at their defaults, against fake agents on loopback (one per vdisk)
// that end every command a set time after it arrives. Only the store is
// faked. The defaults allow 16 back-fills on a host at a time (64 MB/s each
// against 1024 MB/s per host; 4096 MB/s for the cluster), and a PG refused
// bandwidth tries again after qn_gen_pg_event_ms.
//
// The default pool is 1,027 PGs of EC 2+1 on 4 hosts of one vdisk each: every
// back-fill reads two hosts and writes the third, so the three hosts left
// share 16 back-fills at a time.
//
// Printed: the PGs the failure touched and, every --report_s while they heal,
// how many are healed (active and read-write again, no shard left on the
// dead vdisk); then the time until all are, PGs healed per second from the
// first back-fill admitted to the last PG healed beside the throttle's own
// bound (the busiest host's back-fills at 16 at a time, each as long as the
// agents' delay), and where each back-fill held its charge, from its
// ThrottleApply to its ThrottleReturn: until its first agent took the
// command, the agents' copy, and from their answer until the charge came
// back. With --running_answers=N the agents, done after their delay, still
// answer "copying" to a back-fill's first N calls, as agents that report
// progress do: the layer asks again qn_pgcmd_timer_interval_msecs after
// each such answer (and at its traversals), and the charge is held until the
// answer that says done.
//
//   heal_pace_bench [--pgs=1027] [--hosts=4] [--disks_per_host=1] [--data=2]
//                   [--crc=1] [--agent_delay_ms=50] [--running_answers=0]
//                   [--deadline_s=600] [--report_s=60]
//
// The process logs at warning level. This mode fakes the store and checks
// vdisk events every millisecond (qn_pg_check_vdisk_interval_ms=1); the
// shipped master heals at its own pace:
//
//   heal_pace_bench --mode=process [--pgs=1032] [--hosts=4]
//                   [--disks_per_host=3] [--data=2] [--crc=1]
//                   [--agent_delay_ms=50] [--silent_host=0] [--sample=6]
//                   [--deadline_s=900] [--report_s=60] [--takeover=0]
//
// heals the same way through a master process on a local etcd, its options
// at their defaults (heal_pace_process.cc; root).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_start.h"
#include "common/logger.h"
#include "common/safe_timer.h"
#include "even_pool_cluster.h"
#include "fake_agents.h"
#include "heal_pace_process.h"
#include "heal_watch.h"
#include "held_store.h"
#include "machine_actions.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/pg_management/recovery_throttle.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/throttle/cluster_throttle.h"

namespace {

using dovex::orvo::Logger;
using dovex::orvo::bench::ClearMachineActions;
using dovex::orvo::bench::EvenPoolCluster;
using dovex::orvo::bench::HealWatch;
using dovex::orvo::bench::InstallMachineActions;
using dovex::orvo::bench::LoadMasterConfig;
using dovex::orvo::bench::OnUpdateThread;
using dovex::orvo::bench::ParseUintFlags;
using dovex::orvo::store::MasterConfig;
using dovex::orvo::testing::AgentReply;
using dovex::orvo::testing::AgentRequest;
using dovex::orvo::testing::FakeAgents;
using dovex::orvo::testing::HeldStore;
using namespace dovex::orvo::store::qn;
namespace logger = dovex::orvo::logger;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kPool = 1;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An option of the master's configuration, as read now.
template <typename T>
T Option(T dovex::orvo::common::Configs::*member) {
  return MasterConfig::GetInstance().Get(member);
}

struct Settings {
  uint32_t pgs = 1027;
  uint32_t hosts = 4;
  uint32_t disks_per_host = 1;
  uint32_t data = 2;
  uint32_t crc = 1;
  uint32_t agent_delay_ms = 50;
  uint32_t running_answers = 0;
  uint32_t deadline_s = 600;
  uint32_t report_s = 60;
};

Settings Parse(int argc, char** argv) {
  Settings s;
  ParseUintFlags(argc, argv,
                 {{"--pgs=", &s.pgs},
                  {"--hosts=", &s.hosts},
                  {"--disks_per_host=", &s.disks_per_host},
                  {"--data=", &s.data},
                  {"--crc=", &s.crc},
                  {"--agent_delay_ms=", &s.agent_delay_ms},
                  {"--running_answers=", &s.running_answers},
                  {"--deadline_s=", &s.deadline_s},
                  {"--report_s=", &s.report_s}},
                 "heal_pace_bench [--pgs=N] [--hosts=N] [--disks_per_host=N] [--data=N] "
                 "[--crc=N] [--agent_delay_ms=N] [--running_answers=N] [--deadline_s=N] "
                 "[--report_s=N]");
  if (s.data == 0 || s.crc == 0 || s.data + s.crc > s.hosts || s.hosts * s.disks_per_host < 2 ||
      s.pgs == 0 || s.pgs > (1u << 24) || s.report_s == 0) {
    std::fprintf(stderr, "need data, crc >= 1, at least data + crc hosts, 1 to 16777216 PGs\n");
    std::exit(2);
  }
  return s;
}

// The account the registry charges: the master's own, counting its answers
// and keeping every admitted charge's hosts.
class WatchedAccount : public RecoveryThrottle {
 public:
  explicit WatchedAccount(ClusterThrottleState* account) : account_(account) {}

  struct Admitted {
    std::vector<uint32_t> src;
    std::vector<uint32_t> dst;
    uint64_t bw;
  };

  bool ThrottleApply(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst,
                     uint64_t bw) override {
    const bool admitted = account_->ThrottleApply(src, dst, bw);
    std::lock_guard<std::mutex> lock(mu_);
    if (admitted) {
      admitted_.push_back({src, dst, bw});
    } else {
      ++refused_;
    }
    return admitted;
  }
  void ThrottleReturn(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst,
                      uint64_t bw) override {
    account_->ThrottleReturn(src, dst, bw);
  }
  bool Room(BandwidthRoom* room) override { return account_->Room(room); }

  std::vector<Admitted> admitted() {
    std::lock_guard<std::mutex> lock(mu_);
    return admitted_;
  }
  uint64_t refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

 private:
  ClusterThrottleState* account_;
  std::mutex mu_;
  std::vector<Admitted> admitted_;
  uint64_t refused_ = 0;
};

// The registry's command layer: the real one, with the span of every data
// copy it was asked for, from the request (in the action, right after the
// charge was admitted) to the update-thread task that runs right after the
// completion gave the charge back.
class TimedCopies : public PGCommandLayer {
 public:
  struct Span {
    uint32_t pg_id;
    Clock::time_point charged;
    Clock::time_point returned{};
  };

  TimedCopies(PGCommand* commands, QuarnelUpdate* update) : commands_(commands), update_(update) {}

  bool Init() override { return commands_->Init(); }
  void SealPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    commands_->SealPG(pg, std::move(cb));
  }
  void ForceSealPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    commands_->ForceSealPG(pg, std::move(cb));
  }
  void MigrationSealPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    commands_->MigrationSealPG(pg, std::move(cb));
  }
  void RecoverPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    commands_->RecoverPG(pg, Timed(pg, std::move(cb)));
  }
  void BackfillPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    commands_->BackfillPG(pg, Timed(pg, std::move(cb)));
  }
  void MigrationPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    commands_->MigrationPG(pg, Timed(pg, std::move(cb)));
  }
  void RecoverCheck(const SafePGInfo& pg, PGCommandCallback cb) override {
    commands_->RecoverCheck(pg, std::move(cb));
  }
  void MigrationCheck(const SafePGInfo& pg, PGCommandCallback cb) override {
    commands_->MigrationCheck(pg, std::move(cb));
  }
  void SubmitScrubPG(uint32_t pg_id) override { commands_->SubmitScrubPG(pg_id); }
  void SubmitRepairPGChunks(uint32_t pg_id) override { commands_->SubmitRepairPGChunks(pg_id); }
  void ScrubCmdCtxDelAsync(uint32_t pg_id) override { commands_->ScrubCmdCtxDelAsync(pg_id); }

  std::vector<Span> spans() {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }

 private:
  PGCommandCallback Timed(const SafePGInfo& pg, PGCommandCallback inner) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = spans_.size();
      spans_.push_back({pg.pg_id, Clock::now()});
    }
    return [this, index, inner](bool is_discard, int ret, SafePGInfo& copy) {
      inner(is_discard, ret, copy);  // hands the completion to the update thread
      update_->Submit([this, index] {
        std::lock_guard<std::mutex> lock(mu_);
        spans_[index].returned = Clock::now();
      });
    };
  }

  PGCommand* commands_;
  QuarnelUpdate* update_;
  std::mutex mu_;
  std::vector<Span> spans_;
};

// Sorted values with their quantiles.
struct Spread {
  std::vector<double> ms;
  void Sort() { std::sort(ms.begin(), ms.end()); }
  double at(double q) const {
    if (ms.empty()) return 0;
    return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))];
  }
  double max() const { return ms.empty() ? 0 : ms.back(); }
};

void PrintSpread(const char* what, const Spread& s) {
  std::printf("  %-44s p50 %9.1f ms  p99 %9.1f ms  max %9.1f ms\n", what, s.at(0.5), s.at(0.99),
              s.max());
}

// Where the charges were held: each copy's span split at its agents'
// requests (received, and answered `delay_ms` later).
void PrintCharges(const std::vector<TimedCopies::Span>& spans,
                  const std::vector<AgentRequest>& requests, uint32_t delay_ms) {
  std::map<uint32_t, std::vector<Clock::time_point>> received;  // by PG
  for (const AgentRequest& r : requests) received[r.pg_id].push_back(r.received);
  Spread hold, beyond, to_agent, asked_again, back;
  size_t open = 0;
  for (const TimedCopies::Span& span : spans) {
    if (span.returned == Clock::time_point{}) {
      ++open;
      continue;
    }
    Clock::time_point first = Clock::time_point::max();
    Clock::time_point last = Clock::time_point::min();
    for (Clock::time_point t : received[span.pg_id]) {
      if (t < span.charged || t > span.returned) continue;
      first = std::min(first, t);
      last = std::max(last, t);
    }
    hold.ms.push_back(Ms(span.returned - span.charged));
    beyond.ms.push_back(Ms(span.returned - span.charged) - delay_ms);
    if (first <= last) {
      to_agent.ms.push_back(Ms(first - span.charged));
      asked_again.ms.push_back(Ms(last - first));
      back.ms.push_back(Ms(span.returned - last) - delay_ms);
    }
  }
  for (Spread* s : {&hold, &beyond, &to_agent, &asked_again, &back}) s->Sort();
  std::printf("charges held by %zu data copies (%zu never given back):\n", hold.ms.size(), open);
  PrintSpread("ThrottleApply to ThrottleReturn", hold);
  PrintSpread("  of which beyond the agents' copy", beyond);
  PrintSpread("  ThrottleApply to the first agent's request", to_agent);
  PrintSpread("  the first agent's request to the last", asked_again);
  PrintSpread("  the last agent's answer to ThrottleReturn", back);
}

// The throttle's own bound on the copies' pace: each host takes at most
// host_limit / bw copies at a time and the cluster cluster_limit / bw, each
// copy lasting `delay_ms`; the busiest of them bounds. Copies per second.
double ThrottleBound(const std::vector<WatchedAccount::Admitted>& copies, uint32_t delay_ms) {
  using dovex::orvo::common::Configs;
  const double host_limit = double(Option(&Configs::host_recovery_throttle_bw));
  const double cluster_limit = double(Option(&Configs::cluster_recovery_throttle_bw));
  std::map<uint32_t, double> host_demand;  // MB/s x copies
  double cluster_demand = 0;
  for (const WatchedAccount::Admitted& c : copies) {
    cluster_demand += double(c.bw);
    for (uint32_t h : c.src) host_demand[h] += double(c.bw);
    for (uint32_t h : c.dst) host_demand[h] += double(c.bw);
  }
  double seconds = cluster_demand / cluster_limit;
  uint32_t busiest = 0;
  for (const auto& [host, demand] : host_demand) {
    if (demand / host_limit > seconds) busiest = host;
    seconds = std::max(seconds, demand / host_limit);
  }
  seconds *= delay_ms / 1000.0;
  std::printf("throttle bound: %zu copies; busiest host %u carries %.0f of them at %.0f at a "
              "time, %u ms each: %.2f s\n",
              copies.size(), busiest,
              busiest != 0 && !copies.empty() ? host_demand[busiest] / double(copies[0].bw) : 0.0,
              copies.empty() ? 0.0 : host_limit / double(copies[0].bw), delay_ms, seconds);
  return seconds > 0 ? double(copies.size()) / seconds : 0;
}

// The settings of --mode=process (its first argument).
dovex::orvo::bench::ProcessHealSettings ParseProcess(int argc, char** argv) {
  dovex::orvo::bench::ProcessHealSettings s;
  ParseUintFlags(argc - 1, argv + 1,
                 {{"--pgs=", &s.pgs},
                  {"--hosts=", &s.hosts},
                  {"--disks_per_host=", &s.disks_per_host},
                  {"--data=", &s.data},
                  {"--crc=", &s.crc},
                  {"--agent_delay_ms=", &s.agent_delay_ms},
                  {"--silent_host=", &s.silent_host},
                  {"--sample=", &s.sample},
                  {"--deadline_s=", &s.deadline_s},
                  {"--report_s=", &s.report_s},
                  {"--takeover=", &s.takeover}},
                 "heal_pace_bench --mode=process [--pgs=N] [--hosts=N] [--disks_per_host=N] "
                 "[--data=N] [--crc=N] [--agent_delay_ms=N] [--silent_host=0|1] [--sample=N] "
                 "[--deadline_s=N] [--report_s=N] [--takeover=N]");
  if (s.data == 0 || s.crc == 0 || s.data + s.crc > s.hosts || s.disks_per_host == 0 ||
      s.pgs == 0 || s.report_s == 0) {
    std::fprintf(stderr, "need data, crc >= 1, at least data + crc hosts, a vdisk a host\n");
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--mode=process") {
    return dovex::orvo::bench::RunProcessHeal(ParseProcess(argc, argv));
  }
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
  EvenPoolCluster::Shape shape;
  shape.disks_per_host = settings.disks_per_host;
  shape.data = static_cast<uint8_t>(settings.data);
  shape.crc = static_cast<uint8_t>(settings.crc);
  EvenPoolCluster cluster(env, shape);
  if (!cluster.Init(&error)) {
    std::fprintf(stderr, "topology: %s\n", error.c_str());
    return 1;
  }
  PGMgt& pgs = *cluster.pgs;
  const std::vector<std::vector<uint32_t>> host_disks = cluster.AddHosts(0, settings.hosts);

  FakeAgents agents;
  AgentReply done_later;
  done_later.delay_ms = static_cast<int>(settings.agent_delay_ms);
  agents.SetDefault(done_later);
  for (const std::vector<uint32_t>& disks : host_disks) {
    for (uint32_t vdisk : disks) {
      const std::string addr = agents.Add(vdisk);
      if (addr.empty()) {
        std::fprintf(stderr, "agent of vdisk %u did not start\n", vdisk);
        return 1;
      }
      Topology& topo = *cluster.topology.GetTopo();
      std::unique_lock<std::shared_mutex> lock(topo.rwlock());
      topo.GetBucketByDiskIdNotSafe(vdisk)->qna_addr = addr;
    }
  }

  PoolContext pool;
  if (!cluster.AddPool(kPool, settings.pgs, &pool)) {
    std::fprintf(stderr, "pool list\n");
    return 1;
  }
  OnUpdateThread(update, [&] {
    cluster.LayOutEvenly(pool, host_disks);
    cluster.maps.NotifyChangeInUpdateThreadSync(pool);
  });

  ScrubScheduler scrubs{ScrubScheduler::Setup{env, &pgs, cluster.events.get(), &cluster.pools}};
  PGCommand commands(PGCommand::Setup{env, &pgs, cluster.events.get(), &cluster.topology,
                                      &cluster.maps, &scrubs});
  TimedCopies copies(&commands, &update);
  ClusterThrottleState throttle(cluster.topology.GetTopo());
  WatchedAccount account(&throttle);
  if (!copies.Init()) return 1;
  pgs.SetCommandLayer(&copies);
  pgs.SetRecoveryThrottle(&account);
  InstallMachineActions(pgs);
  static std::atomic<HealWatch*> watching{nullptr};
  dovex::orvo::bench::WatchHealing(&watching);

  const uint32_t dead_vdisk = host_disks[0][0];
  HealWatch watch;
  OnUpdateThread(update, [&] {
    if (const auto* list = pgs.GetPGIdsByVDiskID(dead_vdisk)) {
      watch.affected.insert(list->begin(), list->end());
    }
  });
  for (uint32_t pg_id : watch.affected) {
    AgentReply copying = done_later;
    copying.rate = 50;
    agents.Script("DealRecoveryPG", pg_id,
                  std::vector<AgentReply>(settings.running_answers, copying));
  }
  using dovex::orvo::common::Configs;
  std::printf("heal_pace_bench: %u PGs of EC %u+%u over %u hosts x %u vdisks, store faked; "
              "agents end every command %u ms after it arrives (a back-fill's first %u "
              "answers: still copying)\n",
              settings.pgs, settings.data, settings.crc, settings.hosts, settings.disks_per_host,
              settings.agent_delay_ms, settings.running_answers);
  std::printf("account: %llu MB/s per back-fill, %llu MB/s per host, %llu MB/s for the cluster; "
              "a refused PG tries again after %lld ms\n",
              static_cast<unsigned long long>(Option(&Configs::qn_max_pg_bio_bw)),
              static_cast<unsigned long long>(Option(&Configs::host_recovery_throttle_bw)),
              static_cast<unsigned long long>(Option(&Configs::cluster_recovery_throttle_bw)),
              static_cast<long long>(Option(&Configs::qn_gen_pg_event_ms)));
  std::printf("vdisk %u dies: %zu PGs have a shard on it\n", dead_vdisk, watch.affected.size());

  watching = &watch;
  const Clock::time_point start = Clock::now();
  cluster.disk_states.states[dead_vdisk] = DiskDead;
  update.Submit([&pgs, dead_vdisk] { pgs.NotifyVdiskEvent(kTopoEventDead, dead_vdisk); });
  const bool healed = watch.WaitHealed(
      start + std::chrono::seconds(settings.deadline_s), std::chrono::seconds(settings.report_s),
      [&](Clock::duration waited) {
        std::printf("  after %4.0f s: %5zu healed, %5zu still on the dead vdisk\n",
                    Ms(waited) / 1000, watch.healed(), watch.affected.size() - watch.healed());
        std::fflush(stdout);
      });
  watching = nullptr;

  int failed = 0;
  const std::vector<TimedCopies::Span> spans = copies.spans();
  if (!healed) {
    std::printf("NOT HEALED within %u s: %zu of %zu PGs healed\n", settings.deadline_s,
                watch.healed(), watch.affected.size());
    ++failed;
  } else {
    const Clock::time_point first_copy = spans.empty() ? start : spans.front().charged;
    const double copy_phase_s = Ms(watch.last_healed() - first_copy) / 1000;
    const double rate = copy_phase_s > 0 ? double(watch.affected.size()) / copy_phase_s : 0;
    std::printf("all %zu healed %.2f s after the death; %.2f s from the first back-fill "
                "admitted: %.1f PGs healed per second\n",
                watch.affected.size(), Ms(watch.last_healed() - start) / 1000, copy_phase_s, rate);
    const double bound = ThrottleBound(account.admitted(), settings.agent_delay_ms);
    std::printf("the throttle's bound: %.1f copies per second; healed at %.2fx below it "
                "(target: within 2x)\n",
                bound, rate > 0 ? bound / rate : 0.0);
  }
  std::printf("bandwidth: %zu charges admitted, %llu refused; %llu MB/s still held\n",
              account.admitted().size(), static_cast<unsigned long long>(account.refused()),
              static_cast<unsigned long long>(throttle.ClusterUsed()));
  PrintCharges(spans, agents.Requests("DealRecoveryPG"), settings.agent_delay_ms);

  ClearMachineActions();
  pgs.SetCommandLayer(nullptr);
  OnUpdateThread(update, [&] { pgs.Clear(); });
  timer.CancelAllEvents();
  update.Stop();
  return failed;
}
