// heal_pace_bench --mode=process: the heal of the faked-store mode, seen from
// outside a master process with everything at its defaults but the liveness
// time-outs. A local etcd runs with the flags run-master.sh gives its own
// (conf/etcd_store.flags); the master (its options at their defaults, log at
// info as in production) gets a root of --hosts hosts of --disks_per_host
// vdisks through its console, every vdisk booted and heartbeating once a
// second, an agent per vdisk on loopback that answers every command
// --agent_delay_ms after it arrives, and a pool of EC --data+--crc across
// hosts of about --pgs PGs. Then the first vdisk (--silent_host=1: the first
// host) falls silent; it goes down after 3 s and dead 2 s later (the only
// options changed, so that the run is short; the heal is timed from its
// first command), and the bench fetches the pool's map as a storage client
// does until every PG that had a shard there is active and read-write again
// with no shard left on it.
//
// Printed: the time from the first command an agent received after the
// silence to the last PG healed, PGs healed per second beside the recovery
// bandwidth account's own bound (the busiest host's back-fills at
// host_recovery_throttle_bw / qn_max_pg_bio_bw at a time, each as long as the
// agents' delay, as the faked-store mode computes it), and the wait at each
// step of a PG's heal, from the agents' requests, the master's log and the
// map: the quantiles over every affected PG, and every step of a sample.
// With --takeover=N a standby master (6 s lease) runs beside and heartbeats
// reach both; the leader is killed once the N-th fast check of the heal
// reaches an agent, and the heal is followed on its successor (the log read
// is the successor's). HEAL_PACE_QUARNEL in the environment names another
// quarnel binary to run, to compare two builds.
// Needs root (the master gets a private /var/run).
#include "heal_pace_process.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "etcd_server.h"
#include "etcd_store_flags.h"
#include "fake_agents.h"
#include "heartbeat_loop.h"
#include "loopback_port.h"
#include "master_process.h"
#include "pool_map_watch.h"
#include "storage_node_client.h"

namespace dovex::orvo::bench {
namespace {

using testing::AgentReply;
using testing::AgentRequest;
using testing::EtcdServer;
using testing::FakeAgents;
using testing::HeartbeatLoop;
using testing::MasterProcess;
using testing::StorageNodeClient;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPoolId = 1;
constexpr char kMasterLog[] = "/tmp/heal_pace_process_master.log";  // kept for reading
constexpr char kKilledLeaderLog[] = "/tmp/heal_pace_process_old_leader.log";
constexpr int64_t kMaxRequestBytes = 32 << 20;  // qn_db_max_request_bytes' default

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The steps of one PG's heal in their order, and where each is seen: an
// agent's first request of a method, the master's first log line holding a
// text and the PG's id, or the map.
struct Step {
  const char* name;
  const char* agent_method;  // or null
  const char* log_text;      // or null
};
constexpr Step kSteps[] = {
    {"seal sent", "DealSealPG", nullptr},
    {"sealed", nullptr, "receive event: kInitShardEvent_Seal_S."},
    {"WAIT_VDISK", nullptr, ", alloc new vdisk cnt: "},
    {"refused bandwidth", nullptr, "get throttle failed."},
    {"admitted", nullptr, "MB/s success and backfill start."},
    {"copy sent", "DealRecoveryPG", nullptr},
    {"copy done", nullptr, "recovery set receive event: kRShardEvent_RECOVER_S."},
    {"fast check sent", "DealPGFastCheckRequest", nullptr},
    {"healed", nullptr, nullptr},
};
constexpr size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);
constexpr size_t kHealedStep = kStepCount - 1;

// When each step of a PG was first seen (Clock::time_point{} when not).
using StepTimes = std::vector<Clock::time_point>;

// The time of a log line of the master ("YYYY-MM-DD HH:MM:SS.ffffff ..." in
// local time), on this process's steady clock; false for other lines.
bool LineTime(const std::string& line, Clock::time_point* at) {
  std::tm tm{};
  int micros = 0;
  if (line.size() < 26 || std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6d", &tm.tm_year,
                                      &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                                      &tm.tm_sec, &micros) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const auto wall = std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
                    std::chrono::microseconds(micros);
  *at = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                           std::chrono::system_clock::now() - wall);
  return true;
}

// The PG id of the first "{id=P.I," of `line`, or 0.
uint32_t LinePG(const std::string& line) {
  const size_t at = line.find("{id=");
  if (at == std::string::npos) return 0;
  unsigned pool = 0;
  unsigned index = 0;
  if (std::sscanf(line.c_str() + at + 4, "%u.%u", &pool, &index) != 2) return 0;
  return (pool << 24) | index;
}

class ProcessHeal {
 public:
  explicit ProcessHeal(const ProcessHealSettings& s) : s_(s) {}

  int Run() {
    if (!Start() || !BuildCluster() || !CreatePool()) return 1;
    const bool healed = Heal();
    Stop();
    Report(healed);
    return healed ? 0 : 1;
  }

 private:
  uint32_t vdisks() const { return s_.hosts * s_.disks_per_host; }
  uint32_t HostOf(uint32_t vdisk) const { return (vdisk - 1) / s_.disks_per_host; }
  uint32_t shards() const { return s_.data + s_.crc; }

  bool Start() {
    EtcdServer::Options etcd_options;
    etcd_options.max_request_bytes = kMaxRequestBytes;
    etcd_options.flags = ReadEtcdFlags(QUARNEL_ETCD_FLAGS);
    if (!etcd_.Start(etcd_options)) return false;
    MasterProcess::Options options;
    const char* binary = std::getenv("HEAL_PACE_QUARNEL");
    options.binary = binary != nullptr ? binary : QUARNEL_BINARY;
    options.etcd_endpoint = etcd_.endpoint();
    options.log_severity = "info";  // as in production
    options.lease_ttl = 30;         // a busy machine must not depose it
    const int ports[] = {testing::FreeLoopbackPort(), testing::FreeLoopbackPort()};
    if (s_.takeover != 0) {
      options.lease_ttl = 6;
      options.port = ports[0];
      options.qn_addr_list =
          "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]);
    }
    const uint32_t per_vdisk = (s_.pgs * shards() + vdisks() - 1) / vdisks();
    options.config_lines = {"qn_default_hb_msec=3000", "qn_default_dead_msec=2000",
                            "qn_host_dead_msec=2000",
                            "qn_pool_default_pg_cnt_per_vdisk=" + std::to_string(per_vdisk)};
    master_ = std::make_unique<MasterProcess>(options);
    if (!master_->Start() || !master_->WaitUntilServing(std::chrono::seconds(120))) {
      std::fprintf(stderr, "the master did not serve:\n%s\n", master_->Output().c_str());
      return false;
    }
    if (s_.takeover != 0) {
      options.port = ports[1];
      standby_ = std::make_unique<MasterProcess>(options);
      if (!standby_->Start()) return false;
    }
    return true;
  }

  bool Expect(const std::vector<std::string>& words, const std::string& expected) {
    const std::string answer = master_->Console(words, 600000);
    if (answer == expected) return true;
    std::fprintf(stderr, "%s %s: %s\n", words[0].c_str(), words[1].c_str(), answer.c_str());
    return false;
  }

  uint64_t Option(const std::string& name) {
    const std::string answer = master_->Console({"config", "get", "--" + name});
    return std::strtoull(answer.substr(answer.find('=') + 1).c_str(), nullptr, 10);
  }

  // Every disk of the tree up ("topo dump" rows).
  uint32_t DisksUp() {
    std::istringstream dump(master_->Console({"topo", "dump"}));
    uint32_t up = 0;
    for (std::string line; std::getline(dump, line);) {
      up += line.find(" Disk ") != std::string::npos && line.find("DiskUp") != std::string::npos;
    }
    return up;
  }

  bool BuildCluster() {
    AgentReply reply;
    reply.delay_ms = static_cast<int>(s_.agent_delay_ms);
    agents_.SetDefault(reply);
    if (!Expect({"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}, "Success") ||
        !Expect({"policy", "add", "--topoid=1", "--policy_number=1", "--level=1",
                 "--fault_domain=Host", "--protect_policy=EC", "--EC_type=van",
                 "--wr_policy=consistent", "--data_num=" + std::to_string(s_.data),
                 "--crc_num=" + std::to_string(s_.crc),
                 "--degrade_size=" + std::to_string(shards() - 1), "--stripe_unit_size=4K"},
                "Success")) {
      return false;
    }
    for (uint32_t h = 0; h < s_.hosts; ++h) {
      if (!Expect({"host", "add", "--name=h" + std::to_string(h), "--ctype=Disk", "--ptype=Root",
                   "--pid=1", "--addr=127.0.0.1:" + std::to_string(9100 + h)},
                  "Success")) {
        return false;
      }
    }
    for (uint32_t disk = 1; disk <= vdisks(); ++disk) {
      const std::string agent = agents_.Add(disk);
      if (agent.empty() ||
          !Expect({"disk", "add", "--name=d" + std::to_string(disk),
                   "--addr=127.0.0.1:" + std::to_string(7000 + disk), "--qna_addr=" + agent,
                   "--only_regist=false", "--ptype=Host", "--pid=" + std::to_string(2 + HostOf(disk))},
                  "Success")) {
        return false;
      }
    }
    if (!Expect({"all", "disks", "in"}, "Success")) return false;
    heartbeats_ = std::make_unique<HeartbeatLoop>(master_->address(), std::map<uint32_t, uint64_t>{},
                                                  std::chrono::seconds(1), true);
    StorageNodeClient node(master_->address());
    for (uint32_t disk = 1; disk <= vdisks(); ++disk) {
      ::store::BatchBootstrapRequest boot;
      *boot.add_req() = StorageNodeClient::Boot(disk, 1);
      ::store::BatchBootstrapAck ack;
      std::string failure;
      if (!node.Bootstrap(boot, &ack, &failure) || ack.ack_size() != 1 || !ack.ack(0).success()) {
        std::fprintf(stderr, "disk %u did not boot %s\n", disk, failure.c_str());
        return false;
      }
      heartbeats_->Add(disk, ack.ack(0).session_id());
      if (standby_beats_ == nullptr && standby_ != nullptr) {
        standby_beats_ = std::make_unique<HeartbeatLoop>(
            standby_->address(), std::map<uint32_t, uint64_t>{}, std::chrono::seconds(1), true);
      }
      if (standby_beats_ != nullptr) standby_beats_->Add(disk, ack.ack(0).session_id());
    }
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); DisksUp() < vdisks();) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "not every disk came up\n");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the tree is polled
    }
    return true;
  }

  bool CreatePool() {
    if (!Expect({"pool", "create", "--name=big", "--SLA_type=LevelCapacity", "--policy_number=1"},
                "add pool success")) {
      return false;
    }
    watch_ = std::make_unique<PoolMapWatch>(master_->address(), kPoolId);
    if (watch_->Await({AllActive}, Clock::now() + std::chrono::minutes(10)).empty()) {
      std::fprintf(stderr, "the pool's PGs did not all turn active: %s\n",
                   watch_->failure().c_str());
      return false;
    }
    pool_pgs_ = static_cast<uint32_t>(watch_->map().pgs_set().pgs_size());
    bio_bw_ = Option("qn_max_pg_bio_bw");
    host_bw_ = Option("host_recovery_throttle_bw");
    cluster_bw_ = Option("cluster_recovery_throttle_bw");
    return true;
  }

  bool Heal() {
    for (uint32_t d = 1; d <= (s_.silent_host != 0 ? s_.disks_per_host : 1); ++d) lost_.push_back(d);
    const PoolMapWatch::Map before = watch_->map();
    affected_ = PGsOnDisks(before, lost_);
    for (const auto& pg : before.pgs_set().pgs()) {
      for (const auto& shard : pg.init_set()) old_shards_[pg.pg_id()].insert(shard.vdisk_id());
    }
    for (uint32_t pg_id : affected_) steps_[pg_id] = StepTimes(kStepCount);
    std::printf("heal_pace_bench --mode=process: %u PGs of EC %u+%u over %u hosts x %u vdisks, "
                "a master process on etcd with conf/etcd_store.flags; agents answer every "
                "command %u ms after it arrives\n",
                pool_pgs_, s_.data, s_.crc, s_.hosts, s_.disks_per_host, s_.agent_delay_ms);
    std::printf("%s falls silent: %zu PGs have a shard on it\n",
                s_.silent_host != 0 ? "host h0" : "vdisk 1", affected_.size());
    std::fflush(stdout);

    silent_ = Clock::now();
    for (uint32_t disk : lost_) heartbeats_->Silence(disk);
    if (standby_beats_ != nullptr) {
      for (uint32_t disk : lost_) standby_beats_->Silence(disk);
    }
    if (standby_ != nullptr) {
      if (!agents_.WaitForRequests(s_.takeover, std::chrono::seconds(120),
                                   "DealPGFastCheckRequest")) {
        std::fprintf(stderr, "no fast check\n");
        return false;
      }
      master_->Signal(SIGKILL);
      int status = 0;
      master_->WaitExit(std::chrono::seconds(10), &status);
      std::ofstream(kKilledLeaderLog) << master_->Output();
      const Clock::time_point killed = Clock::now();
      master_ = std::move(standby_);
      if (!master_->WaitUntilServing(std::chrono::seconds(120))) {
        std::fprintf(stderr, "the standby did not take over\n");
        return false;
      }
      std::printf("leader killed at fast check %u; the standby serves %.1f s later\n",
                  s_.takeover, Seconds(Clock::now() - killed));
      watch_ = std::make_unique<PoolMapWatch>(master_->address(), kPoolId);
    }
    Clock::time_point next_report = silent_ + std::chrono::seconds(s_.report_s);
    const auto all_healed = [&](const PoolMapWatch::Map& map) {
      const Clock::time_point now = Clock::now();
      size_t healed = 0;
      for (const auto& pg : map.pgs_set().pgs()) {
        auto it = steps_.find(pg.pg_id());
        if (it == steps_.end()) continue;
        Clock::time_point& at = it->second[kHealedStep];
        if (at == Clock::time_point{} && PGHealed(pg, lost_, static_cast<int>(shards()))) {
          at = now;
          final_.push_back(pg);
        }
        healed += at != Clock::time_point{} ? 1 : 0;
      }
      if (now >= next_report) {
        std::printf("  after %4.0f s: %5zu of %zu healed\n", Seconds(now - silent_), healed,
                    affected_.size());
        std::fflush(stdout);
        next_report += std::chrono::seconds(s_.report_s);
      }
      return healed == affected_.size();
    };
    if (!watch_->Await({all_healed}, silent_ + std::chrono::seconds(s_.deadline_s)).empty()) {
      return true;
    }
    int status = 0;
    master_ended_ = master_->WaitExit(std::chrono::milliseconds(0), &status);
    return false;
  }

  void Stop() {
    master_->Signal(SIGINT);
    int status = 0;
    if (!master_->WaitExit(std::chrono::seconds(60), &status)) {
      master_->Signal(SIGKILL);
      master_->WaitExit(std::chrono::seconds(10), &status);
    }
    // The agents' requests and the master's log, step by step.
    first_command_ = Clock::time_point::max();
    for (const AgentRequest& r : agents_.Requests()) {
      if (r.received < silent_) continue;
      first_command_ = std::min(first_command_, r.received);
      auto it = steps_.find(r.pg_id);
      if (it == steps_.end()) continue;
      for (size_t i = 0; i < kStepCount; ++i) {
        if (kSteps[i].agent_method == nullptr || r.method != kSteps[i].agent_method) continue;
        if (it->second[i] == Clock::time_point{}) it->second[i] = r.received;
      }
    }
    const std::string output = master_->Output();
    std::ofstream(kMasterLog) << output;
    std::istringstream log(output);
    for (std::string line; std::getline(log, line);) {
      for (size_t i = 0; i < kStepCount; ++i) {
        if (kSteps[i].log_text == nullptr || line.find(kSteps[i].log_text) == std::string::npos) {
          continue;
        }
        Clock::time_point at;
        auto it = steps_.find(LinePG(line));
        if (it == steps_.end() || !LineTime(line, &at) || at < silent_) continue;
        if (it->second[i] == Clock::time_point{}) it->second[i] = at;
        if (std::string(kSteps[i].name) == "refused bandwidth") ++refusals_;
      }
    }
  }

  // The account's own bound on the back-fills' pace, as the faked-store
  // mode computes it: every affected PG's charge (its surviving shards'
  // hosts and its new shards' hosts, each once, at qn_max_pg_bio_bw) held as
  // long as the agents' delay, at most host_recovery_throttle_bw on a host
  // and cluster_recovery_throttle_bw in all. PGs per second.
  double Bound(std::string* text) const {
    std::map<uint32_t, double> host_demand;
    double cluster_demand = 0;
    for (const auto& pg : final_) {
      const std::set<uint32_t>& was = old_shards_.at(pg.pg_id());
      std::set<uint32_t> src;
      std::set<uint32_t> dst;
      for (const auto& shard : pg.init_set()) {
        (was.count(shard.vdisk_id()) != 0 ? src : dst).insert(HostOf(shard.vdisk_id()));
      }
      cluster_demand += double(bio_bw_);
      for (const auto* side : {&src, &dst}) {
        for (uint32_t host : *side) host_demand[host] += double(bio_bw_);
      }
    }
    double seconds = cluster_demand / double(cluster_bw_);
    uint32_t busiest = 0;
    for (const auto& [host, demand] : host_demand) {
      if (demand / double(host_bw_) > seconds) busiest = host;
      seconds = std::max(seconds, demand / double(host_bw_));
    }
    seconds *= s_.agent_delay_ms / 1000.0;
    const double busiest_copies =
        host_demand.count(busiest) != 0 && bio_bw_ != 0 ? host_demand.at(busiest) / double(bio_bw_) : 0;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "busiest host h%u carries %.0f back-fills at %.0f at a time, %u ms each: %.2f s",
                  busiest, busiest_copies, bio_bw_ != 0 ? double(host_bw_) / double(bio_bw_) : 0.0,
                  s_.agent_delay_ms, seconds);
    *text = line;
    return seconds > 0 ? double(final_.size()) / seconds : 0;
  }

  void Report(bool healed) const {
    if (!healed) {
      size_t done = 0;
      for (const auto& [pg, at] : steps_) done += at[kHealedStep] != Clock::time_point{};
      std::printf("NOT HEALED %s: %zu of %zu\n",
                  master_ended_ ? "(the master ended; its log tells why)"
                                : ("within " + std::to_string(s_.deadline_s) + " s").c_str(),
                  done, affected_.size());
    }
    Clock::time_point last{};
    size_t healed_pgs = 0;
    for (const auto& [pg, at] : steps_) {
      last = std::max(last, at[kHealedStep]);
      healed_pgs += at[kHealedStep] != Clock::time_point{} ? 1 : 0;
    }
    const double heal_s = Seconds(last - first_command_);
    const double rate = heal_s > 0 ? double(healed_pgs) / heal_s : 0;
    std::string bound_text;
    const double bound = Bound(&bound_text);
    std::printf("the first command %.2f s after the silence; from it to the last PG healed "
                "%.2f s: %zu PGs, %.1f healed per second\n",
                Seconds(first_command_ - silent_), heal_s, healed_pgs, rate);
    std::printf("the account's bound (%llu MB/s a back-fill, %llu MB/s a host, %llu MB/s in "
                "all): %s, %.1f PGs per second; healed at %.0f%% of it\n",
                static_cast<unsigned long long>(bio_bw_), static_cast<unsigned long long>(host_bw_),
                static_cast<unsigned long long>(cluster_bw_), bound_text.c_str(), bound,
                bound > 0 ? 100 * rate / bound : 0.0);
    std::printf("refused bandwidth: %llu times\n", static_cast<unsigned long long>(refusals_));
    PrintSteps();
    std::printf("the master's log: %s\n", kMasterLog);
  }

  // The wait before each step (from the step seen before it) over every
  // affected PG, and every step of a sample, in s from the first command.
  void PrintSteps() const {
    std::vector<std::vector<double>> waits(kStepCount);
    for (const auto& [pg, at] : steps_) {
      Clock::time_point previous = first_command_;
      for (size_t i = 0; i < kStepCount; ++i) {
        if (at[i] == Clock::time_point{}) continue;
        waits[i].push_back(Seconds(at[i] - previous));
        previous = std::max(previous, at[i]);
      }
    }
    std::printf("wait before each step (s, from the step before it; over the PGs that had it):\n");
    std::printf("  %-18s %6s %8s %8s %8s\n", "step", "PGs", "p50", "p90", "max");
    for (size_t i = 0; i < kStepCount; ++i) {
      std::vector<double>& w = waits[i];
      std::sort(w.begin(), w.end());
      const auto at = [&w](double q) { return w.empty() ? 0 : w[std::min(w.size() - 1, size_t(q * w.size()))]; };
      std::printf("  %-18s %6zu %8.2f %8.2f %8.2f\n", kSteps[i].name, w.size(), at(0.5), at(0.9),
                  w.empty() ? 0 : w.back());
    }
    std::printf("a sample of PGs, each step in s from the first command:\n  %-8s", "PG");
    for (const Step& step : kSteps) std::printf(" %10.10s", step.name);
    std::printf("\n");
    const size_t every = std::max<size_t>(1, affected_.size() / std::max<uint32_t>(1, s_.sample));
    for (size_t k = 0; k < affected_.size(); k += every) {
      const uint32_t pg_id = affected_[k];
      std::printf("  %3u.%-4u", pg_id >> 24, pg_id & 0xffffff);
      for (const Clock::time_point& t : steps_.at(pg_id)) {
        if (t == Clock::time_point{}) {
          std::printf(" %10s", "-");
        } else {
          std::printf(" %10.2f", Seconds(t - first_command_));
        }
      }
      std::printf("\n");
    }
  }

  const ProcessHealSettings s_;
  EtcdServer etcd_;
  FakeAgents agents_;  // outlives the master
  std::unique_ptr<MasterProcess> master_;
  std::unique_ptr<HeartbeatLoop> heartbeats_;
  std::unique_ptr<MasterProcess> standby_;
  std::unique_ptr<HeartbeatLoop> standby_beats_;
  std::unique_ptr<PoolMapWatch> watch_;
  uint32_t pool_pgs_ = 0;
  std::vector<uint32_t> lost_;
  std::vector<uint32_t> affected_;
  std::map<uint32_t, std::set<uint32_t>> old_shards_;  // PG -> its init vdisks before
  std::map<uint32_t, StepTimes> steps_;                // affected PG -> its steps
  std::vector<::store::ChunkProtectGroup> final_;      // affected PGs as healed
  Clock::time_point silent_;
  Clock::time_point first_command_;
  uint64_t refusals_ = 0;
  bool master_ended_ = false;
  uint64_t bio_bw_ = 0;
  uint64_t host_bw_ = 0;
  uint64_t cluster_bw_ = 0;
};

}  // namespace

int RunProcessHeal(const ProcessHealSettings& settings) {
  if (!testing::MasterProcess::NamespacesAvailable()) {
    std::fprintf(stderr, "heal_pace_bench --mode=process: needs root and unshare\n");
    return 1;
  }
  ProcessHeal heal(settings);
  return heal.Run();
}

}  // namespace dovex::orvo::bench
