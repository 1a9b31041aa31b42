// disk_bench --mode=storm: liveness under outside load, with real processes.
//
// A leader on a local etcd holds 10,000 disks (nodes of 50, one host each)
// and a pool of 65,536 PGs of 6 shards (EC 4+2 across hosts) created through
// its console; an agent for every host, on a loopback port of this process,
// answers every PG command at once. The nodes heartbeat at 1 Hz and each
// waits for its answer (10 s time-out) before it beats again; a disk whose
// heartbeat is refused is booted again, as a storage node does. Phases:
//   quiet       heartbeats alone, for reference;
//   (a) dumps   8 operators loop "pg dump --pool_name=big --format=json";
//   (b) flood   outside callers keep the master's bound of outside work full
//               (cluster-info calls, tens of thousands in flight over 64
//               connections, each sent again when answered).
// Per phase: heartbeat batches sent and refused (any failed call or refused
// disk), answer p50/p99/max, the disks the master refused as down, the dumps
// (answered, sizes, latency) and the flood (calls, ELIMIT, calls run).
//
// Then a host fails twice, once quietly and once under the flood: its node
// stops beating and the bench fetches the pool's map as a storage client does
// until every affected PG is active and read-write again with no shard on the
// host. Printed: the time from the host's last answered heartbeat until every
// lost shard is out of its PG's authoritative set and until every PG healed,
// and the heal's time past the heartbeat time-out (what the master itself
// spends: noticing the silence, the disks' down and dead moves, the PG
// machines, the agents' commands and the map publications).
//
// The master runs with the production liveness time-outs during the phases
// (qn_default_hb_msec 12 s); before the host failures "config set" shortens
// qn_host_dead_msec from 2 hours to 1 s, so that a silent host's disks go
// dead as soon as they are down. The recovery bandwidth throttle
// (cluster_recovery_throttle_bw, host_recovery_throttle_bw) is opened wide:
// what it paces is not measured here. etcd runs with run-master.sh's flags
// (compaction every 30 s, an 8 GiB quota), and its old revisions are also
// compacted after every step (the map is rewritten at every change).
//
// Targets, printed beside the figures: no heartbeat refused, answer p99 at
// most 200 ms, no disk declared down, the flood answered ELIMIT, and the heal
// under the flood within 3x the quiet one.

#include "storm_mode.h"

#include <gflags/gflags.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_cluster.h"
#include "beating_nodes.h"
#include "cluster_info_flood.h"
#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "etcd_server.h"
#include "fake_agents.h"
#include "master_process.h"
#include "pool_map_watch.h"
#include "rpc/flags.h"

DECLARE_int32(disks_per_node);
DECLARE_string(quarnel);
DEFINE_int32(storm_disks, 10000, "storm mode: disks");
DEFINE_int32(phase_seconds, 60, "storm mode: seconds of each loaded phase");
DEFINE_int32(quiet_seconds, 15, "storm mode: seconds of the quiet phase");
DEFINE_int32(operators, 8, "storm mode: operators looping the JSON dump");
DEFINE_int32(flood_connections, 64, "storm mode: connections of the outside flood");
DEFINE_int32(flood_in_flight, 40960, "storm mode: outside calls in flight");
DEFINE_int32(flood_retry_us, 1000, "storm mode: pause of the flood before sending a refused call again");

namespace dovex::orvo::bench {
namespace {

namespace coord = common::coordinator;
using testing::BeatingNodes;
using testing::BeatWindow;
using testing::ClusterInfoFlood;
using testing::EtcdServer;
using testing::FakeAgents;
using testing::MasterProcess;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPoolId = 1;  // the first pool created
constexpr int kShards = 6;
constexpr auto kSettle = std::chrono::seconds(3);  // after a phase's load, before its window ends
constexpr auto kHealDeadline = std::chrono::minutes(10);
constexpr double kP99TargetMs = 200;
constexpr double kHealTargetRatio = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Operators looping one console command, each waiting for its answer. Each
// command is a quarnel_console process of its own, as an operator's is: the
// answers (118 MB each) are then read and parsed outside this process, whose
// RPC threads carry the nodes' heartbeats.
class Operators {
 public:
  struct Figures {
    uint64_t answered = 0;
    uint64_t busy = 0;    // "Command not run: the master is busy, try again."
    uint64_t failed = 0;  // the call failed
    std::string first_failure;
    std::vector<double> seconds;  // answered, sorted at the end
    size_t min_bytes = 0;
    size_t max_bytes = 0;
  };

  Operators(const MasterProcess& master, int count, const std::vector<std::string>& words)
      : command_(std::string(QUARNEL_CONSOLE) + " --addr=" + master.address() +
                 " --timeout_ms=600000") {
    for (const std::string& word : words) command_ += " '" + word + "'";
    command_ += " 2>&1";
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Operators() { Stop(); }

  // Ends once every operator's command in flight is answered.
  Figures Stop() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    std::sort(figures_.seconds.begin(), figures_.seconds.end());
    return figures_;
  }

 private:
  void Loop() {
    while (!stop_) {
      const Clock::time_point asked = Clock::now();
      std::string answer;
      const bool ran = Run(&answer);
      const double took = Seconds(Clock::now() - asked);
      std::lock_guard<std::mutex> lock(mu_);
      if (!ran) {
        ++figures_.failed;
        if (figures_.first_failure.empty()) figures_.first_failure = answer;
      } else if (answer.rfind("Command not run: the master is busy", 0) == 0) {
        ++figures_.busy;
      } else {
        const bool first = figures_.answered++ == 0;
        figures_.seconds.push_back(took);
        figures_.min_bytes = first ? answer.size() : std::min(figures_.min_bytes, answer.size());
        figures_.max_bytes = std::max(figures_.max_bytes, answer.size());
      }
    }
  }

  // One console run: true with its output when it exited 0.
  bool Run(std::string* output) const {
    FILE* pipe = ::popen(command_.c_str(), "r");
    if (pipe == nullptr) return false;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), pipe)) > 0;) output->append(buf, n);
    const int status = ::pclose(pipe);
    if (status != 0) *output = "<failed: quarnel_console: " + output->substr(0, 200) + ">";
    return status == 0;
  }

  std::string command_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Figures figures_;
  std::vector<std::thread> threads_;
};

struct PhaseFigures {
  std::string name;
  BeatWindow beats;
  bool dumps_ran = false;
  Operators::Figures dumps;
  bool flood_ran = false;
  ClusterInfoFlood::Counts flood;
};

struct HealFigures {
  std::string name;
  size_t affected = 0;
  double out_s = -1;     // from the last answered beat until every lost shard is out
  double healed_s = -1;  // ... until every affected PG healed
  double past_timeout_s = -1;
  bool flood_ran = false;
  bool flood_full = false;  // the flood was answered ELIMIT before the host failed
  ClusterInfoFlood::Counts flood;
  BeatWindow beats;
  uint64_t map_fetches = 0;
  uint64_t maps = 0;
  double slowest_map_ms = 0;
};

class StormRun {
 public:
  StormRun(EtcdServer& etcd, std::string dir) : etcd_(etcd), dir_(std::move(dir)) {}

  int Run() {
    if (!Setup()) return 1;
    phases_.push_back(Phase("quiet", std::chrono::seconds(FLAGS_quiet_seconds), false, false));
    phases_.push_back(Phase("(a) " + std::to_string(FLAGS_operators) + " operators dumping",
                            std::chrono::seconds(FLAGS_phase_seconds), true, false));
    phases_.push_back(
        Phase("(b) outside flood", std::chrono::seconds(FLAGS_phase_seconds), false, true));
    if (!ShortenHostDeadTime()) return 1;
    heals_.push_back(FailHost("quiet", hosts_ / 3, false));
    heals_.push_back(FailHost("outside flood", 2 * hosts_ / 3, true));
    nodes_->Stop();
    const std::string log = StopMaster();
    Report(log);
    return 0;
  }

 private:
  bool Setup() {
    auto store = coord::Builder("etcd", etcd_.endpoint()).NewClient();
    store->kv()->Delete("/qn/", {coord::OpOption::WithPrefix()}).Get();
    const int per_node = FLAGS_disks_per_node;
    disks_ = FLAGS_storm_disks;
    hosts_ = HostCount(disks_, per_node);
    // The answers of the largest dumps exceed the RPC layer's default body
    // limit; the bench reads them as the operator's console does.
    rpc::FLAGS_max_body_size = 0xffffffffll;

    // One agent per host, answering at once (keyed by host number).
    std::vector<std::string> agent_of(static_cast<size_t>(hosts_));
    for (int h = 0; h < hosts_; ++h) {
      agent_of[static_cast<size_t>(h)] = agents_.Add(static_cast<uint32_t>(h + 1));
      if (agent_of[static_cast<size_t>(h)].empty()) {
        std::fprintf(stderr, "the agent of host %d did not start\n", h);
        return false;
      }
    }

    MasterProcess::Options options;
    options.binary = FLAGS_quarnel;
    options.etcd_endpoint = etcd_.endpoint();
    options.log_severity = "info";  // as in production
    // Its lease is not what is measured: a loaded machine must not depose it
    // (with the default 2 s, a recovery's map writes on a busy machine did).
    options.lease_ttl = 10;
    options.config_lines = {
        // Bandwidth does not pace the heals: every PG may recover at once.
        "cluster_recovery_throttle_bw=4194304", "host_recovery_throttle_bw=4194304",
        // 10,000 disks x 42 / 6 shards, capped at the pool's 65,536 PGs.
        "qn_pool_default_pg_cnt_per_vdisk=42"};
    master_ = std::make_unique<MasterProcess>(options);
    std::string wwn;
    if (!master_->Start() || !AwaitServing(*master_, &wwn)) {
      std::fprintf(stderr, "the master did not serve:\n%s\n", master_->Output().c_str());
      return false;
    }
    const Clock::time_point setup = Clock::now();
    std::string failure;
    const AgentOfHost agent_of_host = [&agent_of](int host) {
      return agent_of[static_cast<size_t>(host)];
    };
    if (!ImportTree(*master_, TopologyJson(disks_, per_node, agent_of_host),
                    dir_ + "/storm_topology.json", &failure)) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return false;
    }
    std::vector<::store::BatchHeartbeatRequest> batches;
    for (int n = 0; n < hosts_; ++n) {
      batches.push_back(NodeBatch(n, per_node, disks_, {}, wwn, agent_of_host));
    }
    nodes_ = std::make_unique<BeatingNodes>(master_->address(), std::move(batches));
    if (!nodes_->Boot(&failure)) {
      std::fprintf(stderr, "boot: %s\n", failure.c_str());
      return false;
    }
    nodes_->Start();
    std::printf("%d disks on %d nodes imported and booted in %.1f s (master pid %d)\n", disks_,
                hosts_, Seconds(Clock::now() - setup), master_->pid());
    std::fflush(stdout);

    const std::string timeout = master_->Console({"config", "get", "--qn_default_hb_msec"});
    hb_timeout_ms_ = std::atoi(timeout.substr(timeout.find('=') + 1).c_str());
    if (!Expect({"policy", "add", "--topoid=1", "--policy_number=1", "--level=1",
                 "--fault_domain=Host", "--protect_policy=EC", "--EC_type=van", "--wr_policy=consistent",
                 "--data_num=4", "--crc_num=2", "--degrade_size=6", "--stripe_unit_size=4K"},
                "Success")) {
      return false;
    }
    const Clock::time_point asked = Clock::now();
    if (!Expect({"pool", "create", "--name=big", "--SLA_type=LevelCapacity", "--policy_number=1"},
                "add pool success")) {
      return false;
    }
    const double created_s = Seconds(Clock::now() - asked);
    watch_ = std::make_unique<PoolMapWatch>(master_->address(), kPoolId);
    if (watch_->Await({AllActive}, Clock::now() + kHealDeadline).empty()) {
      std::fprintf(stderr, "the pool's PGs did not all turn active: %s\n",
                   watch_->failure().c_str());
      return false;
    }
    std::printf("pool big: %d PGs of %d shards created in %.1f s; heartbeat time-out %d ms\n",
                watch_->map().pgs_set().pgs_size(), kShards, created_s, hb_timeout_ms_);
    std::fflush(stdout);
    Compact();
    nodes_->TakeWindow();  // the set-up's beats are not measured
    return true;
  }

  bool Expect(const std::vector<std::string>& words, const std::string& expected) {
    const std::string answer = master_->Console(words, 600000);
    if (answer == expected) return true;
    std::fprintf(stderr, "%s %s: %s\n", words[0].c_str(), words[1].c_str(), answer.c_str());
    return false;
  }

  // Compacts etcd's history up to now: every map write keeps a revision of
  // several MiB.
  void Compact() {
    auto store = coord::Builder("etcd", etcd_.endpoint()).NewClient();
    const coord::RangeResult now = store->kv()->Get("/qn/qn_wwn").Get();
    if (now.error.Ok()) store->kv()->Compact(static_cast<int>(now.revision)).Get();
  }

  PhaseFigures Phase(const std::string& name, std::chrono::seconds length, bool dumps, bool flood) {
    std::printf("phase %s: %lld s ...\n", name.c_str(), static_cast<long long>(length.count()));
    std::fflush(stdout);
    PhaseFigures figures;
    figures.name = name;
    nodes_->TakeWindow();
    std::unique_ptr<Operators> operators;
    std::unique_ptr<ClusterInfoFlood> outside;
    if (dumps) {
      operators = std::make_unique<Operators>(
          *master_, FLAGS_operators,
          std::vector<std::string>{"pg", "dump", "--pool_name=big", "--format=json"});
    }
    if (flood) outside = StartFlood();
    std::this_thread::sleep_for(length);  // the phase's load runs
    if (operators) {
      figures.dumps_ran = true;
      figures.dumps = operators->Stop();
    }
    if (outside) {
      outside->Stop();
      figures.flood_ran = true;
      figures.flood = outside->counts();
    }
    std::this_thread::sleep_for(kSettle);  // beats answered late still count here
    figures.beats = nodes_->TakeWindow();
    Compact();
    return figures;
  }

  std::unique_ptr<ClusterInfoFlood> StartFlood() {
    ClusterInfoFlood::Options options;
    options.connections = FLAGS_flood_connections;
    options.in_flight = FLAGS_flood_in_flight;
    options.retry_pause = std::chrono::microseconds(FLAGS_flood_retry_us);
    auto flood = std::make_unique<ClusterInfoFlood>(master_->address(), options);
    flood->Start();
    return flood;
  }

  bool ShortenHostDeadTime() {
    return Expect({"config", "set", "--qn_host_dead_msec=1000"}, "set success\n");
  }

  // Node `node`'s host fails; its PGs heal.
  HealFigures FailHost(const std::string& name, int node, bool flood) {
    std::printf("host failure, %s: node %d ...\n", name.c_str(), node);
    std::fflush(stdout);
    HealFigures figures;
    figures.name = name;
    std::vector<uint32_t> lost;
    for (int d = node * FLAGS_disks_per_node;
         d < std::min(disks_, (node + 1) * FLAGS_disks_per_node); ++d) {
      lost.push_back(static_cast<uint32_t>(d + 1));
    }
    watch_->FetchLatest();
    const std::vector<uint32_t> affected = PGsOnDisks(watch_->map(), lost);
    figures.affected = affected.size();
    const uint64_t fetches = watch_->fetches();
    const uint64_t maps = watch_->maps();
    nodes_->TakeWindow();
    std::unique_ptr<ClusterInfoFlood> outside;
    if (flood) {
      outside = StartFlood();
      figures.flood_full = outside->WaitForBusy(1, std::chrono::seconds(60));
    }
    const Clock::time_point last = nodes_->Silence(static_cast<size_t>(node));
    const std::vector<Clock::time_point> seen = watch_->Await(
        {[&](const PoolMapWatch::Map& map) { return LostShardsOut(map, affected, lost); },
         [&](const PoolMapWatch::Map& map) { return Healed(map, affected, lost, kShards); }},
        last + kHealDeadline);
    if (outside) {
      outside->Stop();
      figures.flood_ran = true;
      figures.flood = outside->counts();
    }
    if (!seen.empty()) figures.out_s = Seconds(seen[0] - last);
    if (seen.size() == 2) {
      figures.healed_s = Seconds(seen[1] - last);
      figures.past_timeout_s = figures.healed_s - hb_timeout_ms_ / 1000.0;
    }
    figures.beats = nodes_->TakeWindow();
    figures.map_fetches = watch_->fetches() - fetches;
    figures.maps = watch_->maps() - maps;
    figures.slowest_map_ms = watch_->slowest_ms();
    Compact();
    return figures;
  }

  // Stops the master; its log, flushed at exit.
  std::string StopMaster() {
    master_->Signal(SIGINT);
    int status = 0;
    if (!master_->WaitExit(std::chrono::seconds(60), &status)) {
      std::printf("the master did not end within 60 s of SIGINT; killed\n");
      master_->Signal(SIGKILL);
      master_->WaitExit(std::chrono::seconds(10), &status);
    }
    return master_->Output();
  }

  // Disks the master's log shows entering the down state, beside those of
  // the failed hosts.
  void CountDownLines(const std::string& log, size_t* failed_hosts, size_t* others) const {
    std::set<uint32_t> failed;
    for (int node : {hosts_ / 3, 2 * hosts_ / 3}) {
      for (int d = node * FLAGS_disks_per_node; d < (node + 1) * FLAGS_disks_per_node; ++d) {
        failed.insert(static_cast<uint32_t>(d + 1));
      }
    }
    *failed_hosts = 0;
    *others = 0;
    static const std::regex line("DiskId=([0-9]+) Enter DiskDownState");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      const auto disk = static_cast<uint32_t>(std::stoul((*it)[1]));
      ++*(failed.count(disk) != 0 ? failed_hosts : others);
    }
  }

  void Report(const std::string& log) const {
    std::printf("\nstorm: %d disks on %d nodes at 1 Hz, each node waiting for its answer (10 s "
                "time-out); pool of 65,536 PGs x %d shards\n",
                disks_, hosts_, kShards);
    std::printf("%-28s %8s %8s %8s %8s %9s %12s\n", "phase", "batches", "refused", "p50 ms",
                "p99 ms", "max ms", "disks down");
    for (const PhaseFigures& p : phases_) {
      std::printf("%-28s %8llu %8llu %8.1f %8.1f %9.1f %12zu\n", p.name.c_str(),
                  static_cast<unsigned long long>(p.beats.sent),
                  static_cast<unsigned long long>(p.beats.refused()), p.beats.Quantile(0.5),
                  p.beats.Quantile(0.99), p.beats.max_ms(), p.beats.refused_disks.size());
      if (!p.beats.reasons.empty()) std::printf("    refusals: %s\n", p.beats.ReasonText().c_str());
      if (p.dumps_ran) {
        const Operators::Figures& d = p.dumps;
        std::printf("    dumps: %llu answered (%.1f to %.1f MB), latency p50 %.1f s max %.1f s; "
                    "%llu refused busy; %llu failed%s%s\n",
                    static_cast<unsigned long long>(d.answered), d.min_bytes / 1e6,
                    d.max_bytes / 1e6, d.seconds.empty() ? 0 : d.seconds[d.seconds.size() / 2],
                    d.seconds.empty() ? 0 : d.seconds.back(),
                    static_cast<unsigned long long>(d.busy),
                    static_cast<unsigned long long>(d.failed),
                    d.first_failure.empty() ? "" : ", first: ", d.first_failure.c_str());
      }
      if (p.flood_ran) PrintFlood(p.flood);
    }
    std::printf("\n%-16s %6s %14s %14s %16s %8s %6s %12s\n", "host failure", "PGs",
                "shards out s", "healed s", "past time-out s", "beats", "refused", "map fetches");
    for (const HealFigures& h : heals_) {
      std::printf("%-16s %6zu %14.2f %14.2f %16.2f %8llu %6llu %7llu (%llu maps, slowest %.0f ms)\n",
                  h.name.c_str(), h.affected, h.out_s, h.healed_s, h.past_timeout_s,
                  static_cast<unsigned long long>(h.beats.sent),
                  static_cast<unsigned long long>(h.beats.refused()),
                  static_cast<unsigned long long>(h.map_fetches),
                  static_cast<unsigned long long>(h.maps), h.slowest_map_ms);
      if (h.flood_ran) {
        std::printf("    the flood %s its bound before the failure;",
                    h.flood_full ? "filled" : "did NOT fill");
        PrintFlood(h.flood);
      }
    }
    std::printf("    (times from the host's last answered heartbeat until the map a client "
                "fetches shows it; past time-out: minus the %d ms heartbeat time-out)\n",
                hb_timeout_ms_);
    size_t failed_hosts = 0;
    size_t others = 0;
    CountDownLines(log, &failed_hosts, &others);
    std::printf("\nmaster log: %zu \"Enter DiskDownState\" lines for the failed hosts' disks, %zu "
                "for others\n",
                failed_hosts, others);
    PrintTargets(others);
  }

  static void PrintFlood(const ClusterInfoFlood::Counts& f) {
    std::printf("    flood: %llu calls, %llu ELIMIT, %llu run, %llu other failures%s%s\n",
                static_cast<unsigned long long>(f.fired), static_cast<unsigned long long>(f.busy),
                static_cast<unsigned long long>(f.ran), static_cast<unsigned long long>(f.failed),
                f.first_failure.empty() ? "" : " (first: ", f.first_failure.empty() ? "" : (f.first_failure + ")").c_str());
  }

  void PrintTargets(size_t other_downs) const {
    uint64_t refused = 0;
    double worst_p99 = 0;
    size_t down = other_downs;
    for (size_t i = 1; i < phases_.size(); ++i) {  // the loaded phases
      refused += phases_[i].beats.refused();
      worst_p99 = std::max(worst_p99, phases_[i].beats.Quantile(0.99));
      down = std::max(down, phases_[i].beats.refused_disks.size());
    }
    const bool elimit = phases_.size() > 2 && phases_[2].flood.busy > 0 && heals_.size() > 1 &&
                        heals_[1].flood.busy > 0;
    const double quiet = heals_.empty() ? -1 : heals_[0].past_timeout_s;
    const double flooded = heals_.size() > 1 ? heals_[1].past_timeout_s : -1;
    const double ratio = quiet > 0 && flooded > 0 ? flooded / quiet : -1;
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("targets (phases a and b):\n");
    std::printf("  heartbeats refused        %8llu   target 0          %s\n",
                static_cast<unsigned long long>(refused), verdict(refused == 0));
    std::printf("  answer p99                %8.1f   target <= %.0f ms  %s\n", worst_p99,
                kP99TargetMs, verdict(worst_p99 <= kP99TargetMs));
    std::printf("  disks declared down       %8zu   target 0          %s\n", down,
                verdict(down == 0));
    std::printf("  flood answered ELIMIT     %8s   target yes        %s\n", elimit ? "yes" : "no",
                verdict(elimit));
    std::printf("  heal under flood / quiet  %8.2f   target <= %.0fx      %s (%.2f s against %.2f s "
                "past the time-out)\n",
                ratio, kHealTargetRatio, verdict(ratio > 0 && ratio <= kHealTargetRatio), flooded,
                quiet);
  }

  EtcdServer& etcd_;
  const std::string dir_;
  int disks_ = 0;
  int hosts_ = 0;
  int hb_timeout_ms_ = 0;
  FakeAgents agents_;  // outlives the master
  std::unique_ptr<MasterProcess> master_;
  std::unique_ptr<BeatingNodes> nodes_;
  std::unique_ptr<PoolMapWatch> watch_;
  std::vector<PhaseFigures> phases_;
  std::vector<HealFigures> heals_;
};

}  // namespace

int RunStormMode(EtcdServer& etcd, const std::string& dir) {
  StormRun run(etcd, dir);
  return run.Run();
}

}  // namespace dovex::orvo::bench
