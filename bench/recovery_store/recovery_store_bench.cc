// The store through a long recovery: a master on a local etcd started with
// the flags scripts/run-master.sh gives its etcd (conf/etcd_store.flags), a
// pool of 65,536 PGs of 6 shards (EC 4+2 across hosts) on 12 hosts of 8
// vdisks, every disk heartbeating and its agent answering each command after
// a delay; then one host falls silent, its disks go down and die, and the
// recovery rewrites the pool's map as its PGs move. For --minutes, every
// --sample_s, it prints what etcd holds and costs: the map writes so far and
// per second, the bytes etcd received per second, its database size and the
// part in use (endpoint status dbSize / dbSizeInUse), its RSS and the
// master's, the PGs still recovering, and whether etcd raised an alarm.
//
// --etcd_flags=none runs etcd with its own defaults (no compaction, 2 GiB
// quota, 100,000 raft entries between snapshots) for comparison;
// --put_bytes=N --put_per_s=R replaces the master by a bare loop of puts of N
// bytes at R a second (a baseline of the same write volume). The run stops
// early when the master ends (its lease lost, say) and, on a shared machine,
// when etcd's RSS passes --max_etcd_rss_mb or the machine has less than
// --min_free_mb available. Needs root (the master gets
// a private /var/run).
//
//   recovery_store_bench [--pgs=65536] [--hosts=12] [--disks_per_host=8]
//                        [--minutes=10] [--sample_s=10] [--agent_delay_ms=2000]
//                        [--retry_ms=1000]

#include <gflags/gflags.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "common/coordinator/client.h"
#include "common/coordinator/kv.h"
#include "common/logger.h"
#include "etcd_server.h"
#include "etcd_store_flags.h"
#include "heartbeat_loop.h"
#include "fake_agents.h"
#include "master_process.h"
#include "storage_node_client.h"
#include "store/master/quarnel/pg_management/pg_fsm_types.h"

DEFINE_int32(pgs, 65536, "PGs of the pool");
DEFINE_int32(hosts, 12, "hosts of the cluster (EC 4+2 needs 6 at least)");
DEFINE_int32(disks_per_host, 8, "vdisks per host");
DEFINE_int32(minutes, 10, "length of the recovery measured");
DEFINE_int32(sample_s, 10, "seconds between two samples");
DEFINE_int32(agent_delay_ms, 2000, "time each agent takes to answer a command");
DEFINE_int32(hb_ms, 60000,
             "qn_default_hb_msec: the silent host's disks go down this long after their last "
             "heartbeat; live disks must not be taken for dead while the master is busy");
DEFINE_int32(lease_s, 6, "qn_keep_lease_for_election: the master's lease, in seconds");
DEFINE_string(master_log_severity, "warning", "lowest severity the master logs");
DEFINE_int32(retry_ms, 1000,
             "qn_gen_pg_event_ms: how soon a PG refused recovery bandwidth asks again (the "
             "master's default of 60 s leaves the recovery idle between bursts)");
DEFINE_string(etcd_flags, QUARNEL_ETCD_FLAGS, "file of etcd's flags; \"none\": etcd's defaults");
DEFINE_int64(put_bytes, 0, "with --put_per_s: a bare put loop of records of this size, no master");
DEFINE_double(put_per_s, 0, "puts a second of the bare put loop");
DEFINE_int32(max_etcd_rss_mb, 3072, "stop when etcd's RSS passes this");
DEFINE_int32(min_free_mb, 1500, "stop when the machine has less memory available than this");
DEFINE_string(master_log, "", "at the end, write everything the master logged to this file");
DEFINE_string(show_master_lines, "",
              "at the end, print the master's log lines holding one of these texts (|-separated)");

namespace {

namespace coord = dovex::orvo::common::coordinator;
using dovex::orvo::testing::AgentReply;
using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::FakeAgents;
using dovex::orvo::testing::HeartbeatLoop;
using dovex::orvo::testing::MasterProcess;
using dovex::orvo::testing::StorageNodeClient;
using Clock = std::chrono::steady_clock;

constexpr char kMapKey[] = "/qn/cdmap/1";
constexpr int64_t kMaxRequestBytes = 32 << 20;  // qn_db_max_request_bytes' default
constexpr int kShards = 6;
constexpr uint64_t kMiB = 1 << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The standard output of `command`.
std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The number after `"name":` (or `name ` in metrics text) in `text`; 0 when absent.
double NumberAfter(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + name.size(), nullptr);
}

// A field of /proc/<pid>/status or /proc/meminfo, in kB.
uint64_t ProcKb(const std::string& path, const std::string& field) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// What one sample reads.
struct Sample {
  double t = 0;                // seconds since the host fell silent (or the loop began)
  int64_t map_writes = 0;      // versions of the pool's map record
  double received_bytes = 0;   // etcd's received client bytes so far
  uint64_t db_size = 0;
  uint64_t db_in_use = 0;
  uint64_t etcd_rss_kb = 0;
  uint64_t master_rss_kb = 0;
  bool master_gone = false;    // the master's process has ended
  int recovering = -1;         // PGs not active (-1: not read)
  std::string alarm;
};

class Sampler {
 public:
  Sampler(const EtcdServer& etcd, pid_t master)
      : etcd_(etcd), master_(master), client_(coord::Builder("etcd", etcd.endpoint()).NewClient()) {}

  Sample Take(double t, bool read_map) {
    Sample s;
    s.t = t;
    const std::string etcdctl = "ETCDCTL_API=3 etcdctl --endpoints=" + etcd_.endpoint();
    const std::string status = Run(etcdctl + " endpoint status -w json 2>/dev/null");
    s.db_size = static_cast<uint64_t>(NumberAfter(status, "\"dbSize\":"));
    s.db_in_use = static_cast<uint64_t>(NumberAfter(status, "\"dbSizeInUse\":"));
    const std::string alarms = Run(etcdctl + " alarm list 2>/dev/null");
    const size_t alarm = alarms.find("alarm:");
    if (alarm != std::string::npos) s.alarm = alarms.substr(alarm + 6, alarms.find('\n', alarm) - alarm - 6);
    const std::string metrics =
        Run("curl -s http://" + etcd_.endpoint() + "/metrics 2>/dev/null");
    s.received_bytes = NumberAfter(metrics, "\netcd_network_client_grpc_received_bytes_total ");
    s.etcd_rss_kb = ProcKb("/proc/" + std::to_string(etcd_.pid()) + "/status", "VmRSS");
    if (master_ > 0) {
      s.master_rss_kb = ProcKb("/proc/" + std::to_string(master_) + "/status", "VmRSS");
      s.master_gone = s.master_rss_kb == 0;
    }
    if (client_ != nullptr) {
      const coord::RangeResult map = client_->kv()->Get(kMapKey).Get();
      if (map.error.Ok() && !map.kvs.empty()) {
        s.map_writes = map.kvs.front().version;
        map_bytes_ = map.kvs.front().value.size();
        ::store::DBCDMapInfo record;
        if (read_map && record.ParseFromString(map.kvs.front().value.string())) {
          s.recovering = 0;
          for (const auto& pg : record.pgs_set()) {
            s.recovering += pg.pg_fsm_table(1) != dovex::orvo::store::qn::R_ACT ? 1 : 0;
          }
        }
      }
    }
    return s;
  }
  size_t map_bytes() const { return map_bytes_; }

 private:
  const EtcdServer& etcd_;
  const pid_t master_;
  std::shared_ptr<coord::Client> client_;
  size_t map_bytes_ = 0;
};

void PrintHeader() {
  std::printf("  %6s %8s %8s %9s %9s %9s %9s %9s %10s  %s\n", "t s", "writes", "writes/s",
              "MB/s in", "dbSize MB", "in use MB", "etcd RSS", "qn RSS", "recovering", "alarm");
}

void Print(const Sample& s, const Sample& previous) {
  const double span = s.t - previous.t;
  const double writes_per_s = span > 0 ? (s.map_writes - previous.map_writes) / span : 0;
  const double mb_per_s = span > 0 ? (s.received_bytes - previous.received_bytes) / span / kMiB : 0;
  std::printf("  %6.0f %8ld %8.2f %9.1f %9.0f %9.0f %9.0f %9.0f %10d  %s\n", s.t,
              static_cast<long>(s.map_writes), writes_per_s, mb_per_s,
              static_cast<double>(s.db_size) / kMiB, static_cast<double>(s.db_in_use) / kMiB,
              s.etcd_rss_kb / 1024.0, s.master_rss_kb / 1024.0, s.recovering,
              s.alarm.empty() ? "-" : s.alarm.c_str());
  std::fflush(stdout);
}

// Why the run must stop now (the master ended, or the shared machine runs
// short), or "".
std::string Limit(const Sample& s) {
  if (s.master_gone) return "the master ended (--master_log keeps its log)";
  if (s.etcd_rss_kb / 1024 > static_cast<uint64_t>(FLAGS_max_etcd_rss_mb)) {
    return "etcd's RSS passed --max_etcd_rss_mb=" + std::to_string(FLAGS_max_etcd_rss_mb);
  }
  if (ProcKb("/proc/meminfo", "MemAvailable") / 1024 < static_cast<uint64_t>(FLAGS_min_free_mb)) {
    return "the machine has less than --min_free_mb=" + std::to_string(FLAGS_min_free_mb) + " MB available";
  }
  return "";
}

// Samples every --sample_s for --minutes (or until a limit), printing each,
// then the run's totals. `begin` is t = 0.
void Measure(Sampler& sampler, Clock::time_point begin, bool read_map) {
  PrintHeader();
  Sample first = sampler.Take(0, read_map);
  Sample previous = first;
  Sample peak;
  Print(first, first);
  std::string stopped;
  const auto end = begin + std::chrono::minutes(FLAGS_minutes);
  for (auto next = begin + std::chrono::seconds(FLAGS_sample_s); next <= end;
       next += std::chrono::seconds(FLAGS_sample_s)) {
    std::this_thread::sleep_until(next);  // the sampling period itself
    const Sample s = sampler.Take(Seconds(Clock::now() - begin), read_map);
    Print(s, previous);
    peak.db_size = std::max(peak.db_size, s.db_size);
    peak.db_in_use = std::max(peak.db_in_use, s.db_in_use);
    peak.etcd_rss_kb = std::max(peak.etcd_rss_kb, s.etcd_rss_kb);
    peak.master_rss_kb = std::max(peak.master_rss_kb, s.master_rss_kb);
    previous = s;
    stopped = Limit(s);
    if (!stopped.empty()) break;
  }
  const double span = previous.t - first.t;
  std::printf("over %.0f s: %ld map writes (%.2f/s) of a %.2f MiB map, %.1f MB/s received by etcd "
              "(%.2f GB in all); peaks: dbSize %.0f MB, in use %.0f MB, etcd RSS %.0f MB, master "
              "RSS %.0f MB%s%s\n",
              span, static_cast<long>(previous.map_writes - first.map_writes),
              span > 0 ? (previous.map_writes - first.map_writes) / span : 0.0,
              static_cast<double>(sampler.map_bytes()) / kMiB,
              span > 0 ? (previous.received_bytes - first.received_bytes) / span / kMiB : 0.0,
              (previous.received_bytes - first.received_bytes) / 1e9,
              static_cast<double>(peak.db_size) / kMiB, static_cast<double>(peak.db_in_use) / kMiB,
              peak.etcd_rss_kb / 1024.0, peak.master_rss_kb / 1024.0,
              stopped.empty() ? "" : "; stopped early: ", stopped.c_str());
}

// The baseline: puts of --put_bytes at --put_per_s to the map's key, no master.
int PutLoop(const EtcdServer& etcd) {
  auto client = coord::Builder("etcd", etcd.endpoint()).MaxRequestBytes(kMaxRequestBytes).NewClient();
  if (client == nullptr) return 1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> refused{0};
  std::thread writer([&] {
    std::string value(static_cast<size_t>(FLAGS_put_bytes), 'm');
    const auto period = std::chrono::duration<double>(1.0 / FLAGS_put_per_s);
    auto next = Clock::now();
    for (uint64_t i = 0; !stop; ++i) {
      value[i % value.size()] = static_cast<char>('a' + i % 26);  // every record differs
      if (client->kv()->Put(kMapKey, value).Get().error.HasError()) ++refused;
      next += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(next);  // the loop's own rate
    }
  });
  std::printf("recovery_store_bench: a bare put loop of %ld bytes at %.2f/s\n",
              static_cast<long>(FLAGS_put_bytes), FLAGS_put_per_s);
  Sampler sampler(etcd, -1);
  Measure(sampler, Clock::now(), false);
  stop = true;
  writer.join();
  std::printf("puts refused: %lu\n", static_cast<unsigned long>(refused.load()));
  return 0;
}

bool Expect(const MasterProcess& master, const std::vector<std::string>& words,
            const std::string& expected, int timeout_ms = 10000) {
  const std::string answer = master.Console(words, timeout_ms);
  if (answer == expected) return true;
  std::string command;
  for (const auto& word : words) command += word + " ";
  std::fprintf(stderr, "recovery_store_bench: %sanswered %s\n", command.c_str(), answer.c_str());
  return false;
}

// Every disk of the tree up ("topo dump" rows: ID TYPE NAME DISK_ID STATUS
// SIZE ... TOPO_SLA, the state ninth).
int DisksUp(const MasterProcess& master) {
  std::istringstream dump(master.Console({"topo", "dump"}));
  int up = 0;
  for (std::string line; std::getline(dump, line);) {
    up += line.find(" Disk ") != std::string::npos && line.find("DiskUp") != std::string::npos ? 1 : 0;
  }
  return up;
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::error);
  const std::vector<std::string> flags = dovex::orvo::bench::ReadEtcdFlags(FLAGS_etcd_flags);
  std::printf("recovery_store_bench: etcd flags:");
  for (const auto& flag : flags) std::printf(" %s", flag.c_str());
  std::printf("%s\n", flags.empty() ? " etcd's defaults" : "");

  EtcdServer etcd;
  EtcdServer::Options etcd_options;
  etcd_options.max_request_bytes = kMaxRequestBytes;
  etcd_options.flags = flags;
  if (!etcd.Start(etcd_options)) return 1;
  if (FLAGS_put_per_s > 0 && FLAGS_put_bytes > 0) return PutLoop(etcd);

  if (!MasterProcess::NamespacesAvailable()) {
    std::fprintf(stderr, "recovery_store_bench: needs root and unshare (a private /var/run)\n");
    return 1;
  }
  const int vdisks = FLAGS_hosts * FLAGS_disks_per_host;
  const int per_vdisk = FLAGS_pgs * kShards / vdisks;
  MasterProcess::Options options;
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = etcd.endpoint();
  options.lease_ttl = FLAGS_lease_s;
  options.log_severity = FLAGS_master_log_severity;
  options.config_lines = {"qn_default_hb_msec=" + std::to_string(FLAGS_hb_ms),
                          "qn_default_dead_msec=5000",
                          "qn_host_dead_msec=5000",
                          "qn_pg_check_vdisk_interval_ms=500",
                          "qn_gen_pg_event_ms=" + std::to_string(FLAGS_retry_ms),
                          "qn_pool_default_pg_cnt_per_vdisk=" + std::to_string(per_vdisk)};
  MasterProcess master(options);
  if (!master.Start() || !master.WaitUntilServing(std::chrono::seconds(120))) {
    std::fprintf(stderr, "recovery_store_bench: the master did not serve:\n%s\n", master.Output().c_str());
    return 1;
  }

  FakeAgents agents;
  AgentReply reply;
  reply.delay_ms = FLAGS_agent_delay_ms;
  agents.SetDefault(reply);
  if (!Expect(master, {"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}, "Success") ||
      !Expect(master, {"policy", "add", "--topoid=1", "--policy_number=1", "--level=1",
                       "--fault_domain=Host", "--protect_policy=EC", "--EC_type=van",
                       "--wr_policy=consistent", "--data_num=4", "--crc_num=2", "--degrade_size=5",
                       "--stripe_unit_size=4K"},
              "Success")) {
    return 1;
  }
  for (int h = 0; h < FLAGS_hosts; ++h) {
    if (!Expect(master, {"host", "add", "--name=h" + std::to_string(h), "--ctype=Disk", "--ptype=Root",
                         "--pid=1", "--addr=127.0.0.1:" + std::to_string(9100 + h)},
                "Success")) {
      return 1;
    }
  }
  for (int h = 0; h < FLAGS_hosts; ++h) {
    for (int d = 0; d < FLAGS_disks_per_host; ++d) {
      const uint32_t disk = static_cast<uint32_t>(h * FLAGS_disks_per_host + d + 1);
      const std::string agent = agents.Add(disk);
      if (agent.empty() ||
          !Expect(master, {"disk", "add", "--name=d" + std::to_string(disk),
                           "--addr=127.0.0.1:" + std::to_string(7000 + disk), "--qna_addr=" + agent,
                           "--only_regist=false", "--ptype=Host", "--pid=" + std::to_string(2 + h)},
                  "Success")) {
        return 1;
      }
    }
  }
  if (!Expect(master, {"all", "disks", "in"}, "Success")) return 1;
  // One batch a second, each disk reporting 100 GiB of which 1 GiB is used.
  HeartbeatLoop heartbeats(master.address(), {}, std::chrono::seconds(1), true);
  StorageNodeClient node(master.address());
  for (uint32_t disk = 1; disk <= static_cast<uint32_t>(vdisks); ++disk) {
    ::store::BatchBootstrapRequest boot;
    *boot.add_req() = StorageNodeClient::Boot(disk, 1);
    ::store::BatchBootstrapAck ack;
    std::string failure;
    if (!node.Bootstrap(boot, &ack, &failure) || ack.ack_size() != 1 || !ack.ack(0).success()) {
      std::fprintf(stderr, "recovery_store_bench: disk %u did not boot %s\n", disk, failure.c_str());
      return 1;
    }
    heartbeats.Add(disk, ack.ack(0).session_id());
  }
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); DisksUp(master) < vdisks;) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "recovery_store_bench: not every disk came up\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto asked = Clock::now();
  if (!Expect(master, {"pool", "create", "--name=big", "--SLA_type=LevelCapacity", "--policy_number=1"},
              "add pool success", 600000)) {
    return 1;
  }
  std::printf("recovery_store_bench: pool of %d PGs of %d shards on %d hosts of %d vdisks created in "
              "%.1f s; agents answer after %d ms\n",
              FLAGS_pgs, kShards, FLAGS_hosts, FLAGS_disks_per_host, Seconds(Clock::now() - asked),
              FLAGS_agent_delay_ms);

  // Host 0 falls silent: its disks go down after the heartbeat time-out
  // and die 5 s later; the recovery starts then.
  for (int d = 1; d <= FLAGS_disks_per_host; ++d) heartbeats.Silence(static_cast<uint32_t>(d));
  const auto silent = Clock::now();
  std::printf("recovery_store_bench: host h0 silent at t = 0; the master's pid %d, etcd's %d\n",
              static_cast<int>(master.pid()), static_cast<int>(etcd.pid()));
  Sampler sampler(etcd, master.pid());
  Measure(sampler, silent, true);

  if (!FLAGS_master_log.empty()) std::ofstream(FLAGS_master_log) << master.Output();
  if (!FLAGS_show_master_lines.empty()) {
    std::vector<std::string> texts;
    std::istringstream wanted(FLAGS_show_master_lines);
    for (std::string text; std::getline(wanted, text, '|');) texts.push_back(text);
    std::istringstream out(master.Output());
    for (std::string line; std::getline(out, line);) {
      for (const auto& text : texts) {
        if (line.find(text) == std::string::npos) continue;
        std::printf("  master: %s\n", line.c_str());
        break;
      }
    }
  }
  master.Signal(SIGINT);
  int status = 0;
  master.WaitExit(std::chrono::seconds(60), &status);
  return 0;
}
