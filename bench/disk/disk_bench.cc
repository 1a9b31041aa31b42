// Heartbeats of storage nodes through the real RPC path to a leader on a
// local etcd whose topology holds every disk (IN, under hosts of one root).
// Needs root (the master gets a private /var/run).
//
// --mode=rate (the default): N disks (10,000, 50,000, 100,000 by default),
// storage-node clients of `--disks_per_node` disks each sending one
// DealBatchHeartbeat batch a second, spread evenly over the second, to a
// leader whose disks were bootstrapped first. Prints acks per second,
// p50/p99 latency of a batch call and the update thread's CPU share, beside
// the same batches answered at once by a bare server on the RPC layer (the
// layer's own cost). Target: 100,000 disks at 1 Hz with p99 under 20 ms.
//
// --mode=storm: 10,000 disks heartbeating while operators loop the largest
// JSON dump and while an outside flood keeps the master's bound of outside
// work full, and a host failure healed quietly and under the flood (see
// storm_mode.cc).
//
//   disk_bench [--sizes=10000,50000,100000] [--disks_per_node=50] [--seconds=10]
//              [--quarnel=path]
//   disk_bench --mode=storm [--storm_disks=10000] [--disks_per_node=50]
//              [--phase_seconds=60] [--quiet_seconds=15] [--operators=8]
//              [--flood_connections=64] [--flood_in_flight=40960] [--flood_retry_us=1000]

#include <gflags/gflags.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cluster.h"
#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "etcd_server.h"
#include "etcd_store_flags.h"
#include "master_process.h"
#include "rpc/server.h"
#include "storage_node_client.h"
#include "storm_mode.h"

DEFINE_string(sizes, "10000,50000,100000", "disk counts to measure");
DEFINE_int32(disks_per_node, 50, "disks per storage node (one batch each)");
DEFINE_int32(seconds, 10, "measured seconds per size, after 3 s of warm-up");
DEFINE_string(quarnel, QUARNEL_BINARY, "the master program (an older build for a baseline)");
DEFINE_string(mode, "rate",
              "rate: heartbeat rates per size; storm: heartbeats under dumps and a flood, and a "
              "host failure healed quietly and under the flood");

namespace {

namespace coord = dovex::orvo::common::coordinator;
namespace rpc = dovex::orvo::rpc;
using dovex::orvo::bench::AwaitServing;
using dovex::orvo::bench::ImportTree;
using dovex::orvo::bench::NodeBatch;
using dovex::orvo::bench::SilentAgent;
using dovex::orvo::bench::TopologyJson;
using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::MasterProcess;
using dovex::orvo::testing::StorageNodeClient;
using Clock = std::chrono::steady_clock;

constexpr int kWarmupSeconds = 3;

std::vector<int> Sizes() {
  std::vector<int> sizes;
  std::stringstream in(FLAGS_sizes);
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoi(item));
  return sizes;
}

struct Figures {
  double acks_per_sec = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failed = 0;  // calls that failed and entries refused
  double update_cpu = -1;  // share of one core; -1: not measured
};

// CPU ticks (user + system) of one thread of `pid`.
long ThreadTicks(pid_t pid, const std::string& tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// The thread-pool workers of the master ("orvo_t_all"): the update pool is
// the only one so far.
std::vector<std::string> WorkerThreads(pid_t pid) {
  std::vector<std::string> tids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "orvo_t_all") tids.push_back(entry.path().filename());
  }
  return tids;
}

// Sends every node's batch once a second, node i at i/nodes of the second,
// for warm-up plus `seconds`; figures of the measured part.
Figures Drive(std::vector<std::unique_ptr<StorageNodeClient>>& clients,
              const std::vector<::store::BatchHeartbeatRequest>& batches, int seconds,
              pid_t master_pid) {
  const int nodes = static_cast<int>(batches.size());
  std::mutex mu;
  std::vector<double> latencies_ms;
  long acks = 0;
  long failed = 0;
  std::atomic<long> in_flight{0};
  const auto start = Clock::now();
  const auto measure_from = start + std::chrono::seconds(kWarmupSeconds);
  const auto measure_to = measure_from + std::chrono::seconds(seconds);

  std::vector<std::string> workers = master_pid > 0 ? WorkerThreads(master_pid) : std::vector<std::string>();
  std::vector<long> ticks_before;
  bool ticks_taken = false;

  const auto period = std::chrono::microseconds(1000000);
  for (long round = 0;; ++round) {
    const auto round_start = start + round * period;
    if (round_start >= measure_to) break;
    for (int n = 0; n < nodes; ++n) {
      const auto due = round_start + period * n / nodes;
      std::this_thread::sleep_until(due);
      if (!ticks_taken && Clock::now() >= measure_from) {
        for (const auto& tid : workers) ticks_before.push_back(ThreadTicks(master_pid, tid));
        ticks_taken = true;
      }
      const auto sent = Clock::now();
      const bool measured = sent >= measure_from && sent < measure_to;
      ::store::BatchHeartbeatRequest batch = batches[n];
      const uint64_t stamp = static_cast<uint64_t>(sent.time_since_epoch().count());
      for (auto& req : *batch.mutable_req()) req.set_send_timestamp(stamp);
      ++in_flight;
      clients[n]->HeartbeatAsync(std::move(batch), [&, sent, measured](
                                                       const ::store::BatchHeartbeatAck& ack,
                                                       const std::string& failure) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        long ok = 0;
        for (const auto& entry : ack.ack()) ok += entry.success() ? 1 : 0;
        if (measured) {
          std::lock_guard<std::mutex> lock(mu);
          latencies_ms.push_back(ms);
          acks += ok;
          failed += failure.empty() ? ack.ack_size() - ok : 1;
        }
        --in_flight;
      });
    }
  }
  std::vector<long> ticks_after;
  for (const auto& tid : workers) ticks_after.push_back(ThreadTicks(master_pid, tid));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (in_flight.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Figures f;
  std::lock_guard<std::mutex> lock(mu);
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    f.p50_ms = latencies_ms[latencies_ms.size() / 2];
    f.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  }
  f.acks_per_sec = static_cast<double>(acks) / seconds;
  f.failed = failed + in_flight.load();
  if (ticks_taken && !workers.empty()) {
    long busiest = 0;
    for (size_t i = 0; i < workers.size(); ++i) {
      busiest = std::max(busiest, ticks_after[i] - ticks_before[i]);
    }
    f.update_cpu = static_cast<double>(busiest) / sysconf(_SC_CLK_TCK) / seconds;
  }
  return f;
}

// The master's part: a leader holding `disks` bootstrapped disks.
bool RunLeader(EtcdServer& etcd, int disks, const std::string& dir, Figures* figures) {
  auto client = coord::Builder("etcd", etcd.endpoint()).NewClient();
  client->kv()->Delete("/qn/", {coord::OpOption::WithPrefix()}).Get();

  MasterProcess::Options options;
  options.binary = FLAGS_quarnel;
  options.etcd_endpoint = etcd.endpoint();
  options.log_severity = "info";  // as in production
  // Importing and booting 100,000 disks takes tens of seconds: a long
  // heartbeat time-out keeps the first booted disks up until their nodes
  // start beating (the time-out does not change what a heartbeat costs).
  options.config_lines = {"qn_default_hb_msec=120000"};
  MasterProcess master(options);
  std::string wwn;
  if (!master.Start() || !AwaitServing(master, &wwn)) {
    std::fprintf(stderr, "the master did not serve:\n%s\n", master.Output().c_str());
    return false;
  }

  const int per_node = FLAGS_disks_per_node;
  const auto setup = Clock::now();
  std::string failure;
  if (!ImportTree(master, TopologyJson(disks, per_node, &SilentAgent),
                  dir + "/topology_" + std::to_string(disks) + ".json", &failure)) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return false;
  }

  // Every node boots its disks (a few nodes at a time, as after a restart).
  const int nodes = (disks + per_node - 1) / per_node;
  std::vector<std::unique_ptr<StorageNodeClient>> clients;
  for (int n = 0; n < nodes; ++n) {
    clients.push_back(std::make_unique<StorageNodeClient>(master.address(), 30000,
                                                          rpc::CONNECTION_TYPE_POOLED));
  }
  std::vector<uint64_t> sessions(disks, 0);
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> booters;
  for (int t = 0; t < 32; ++t) {
    booters.emplace_back([&] {
      for (int n = next++; n < nodes; n = next++) {
        ::store::BatchBootstrapRequest boot;
        for (int d = n * per_node; d < std::min(disks, (n + 1) * per_node); ++d) {
          *boot.add_req() = StorageNodeClient::Boot(d + 1, 1);
        }
        ::store::BatchBootstrapAck ack;
        if (!clients[n]->Bootstrap(boot, &ack) || ack.ack_size() != boot.req_size()) {
          refused += boot.req_size();
          continue;
        }
        for (int i = 0; i < ack.ack_size(); ++i) {
          if (!ack.ack(i).success()) ++refused;
          sessions[n * per_node + i] = ack.ack(i).session_id();
        }
      }
    });
  }
  for (auto& t : booters) t.join();
  if (refused > 0) {
    std::fprintf(stderr, "%d bootstraps failed\n", refused.load());
    return false;
  }
  std::printf("  %d disks imported and bootstrapped in %.1f s (master pid %d)\n", disks,
              std::chrono::duration<double>(Clock::now() - setup).count(), master.pid());
  std::fflush(stdout);

  std::vector<::store::BatchHeartbeatRequest> batches;
  for (int n = 0; n < nodes; ++n) {
    batches.push_back(NodeBatch(n, per_node, disks, sessions, wwn, &SilentAgent));
  }
  *figures = Drive(clients, batches, FLAGS_seconds, master.pid());
  clients.clear();
  master.Signal(SIGINT);
  int status = 0;
  master.WaitExit(std::chrono::seconds(60), &status);
  return true;
}

// The baseline: the same batches answered at once on the RPC worker thread.
class BareHeartbeatService : public ::store::QuarnelService {
 public:
  void DealBatchHeartbeat(google::protobuf::RpcController*,
                          const ::store::BatchHeartbeatRequest* request,
                          ::store::BatchHeartbeatAck* ack, google::protobuf::Closure* done) override {
    for (const auto& req : request->req()) {
      auto* entry = ack->add_ack();
      entry->set_disk_id(req.disk_info().disk_id());
      entry->set_send_timestamp(req.send_timestamp());
      entry->set_master_version(1000);
      entry->set_master_name("127.0.0.1:9001");
      entry->set_success(true);
    }
    done->Run();
  }
};

Figures RunBare(int disks) {
  BareHeartbeatService service;
  rpc::Server server;
  server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE);
  server.Start("127.0.0.1:0", nullptr);
  const std::string address = server.listen_address().ToString();
  const int per_node = FLAGS_disks_per_node;
  const int nodes = (disks + per_node - 1) / per_node;
  std::vector<std::unique_ptr<StorageNodeClient>> clients;
  std::vector<::store::BatchHeartbeatRequest> batches;
  const std::vector<uint64_t> sessions(disks, 1);
  for (int n = 0; n < nodes; ++n) {
    clients.push_back(
        std::make_unique<StorageNodeClient>(address, 30000, rpc::CONNECTION_TYPE_POOLED));
    batches.push_back(NodeBatch(n, per_node, disks, sessions, "bare", &SilentAgent));
  }
  Figures f = Drive(clients, batches, FLAGS_seconds, -1);
  clients.clear();
  server.Stop(0);
  server.Join();
  return f;
}

// Heartbeat rates of every size, beside the bare server.
int RunRateMode(EtcdServer& etcd, const std::string& dir) {
  std::printf("heartbeats at 1 Hz in batches of %d disks, %d s measured after %d s of warm-up\n",
              FLAGS_disks_per_node, FLAGS_seconds, kWarmupSeconds);
  struct Row {
    int disks;
    Figures leader;
    Figures bare;
  };
  std::vector<Row> rows;
  for (int disks : Sizes()) {
    std::printf("%d disks:\n", disks);
    Row row{disks, {}, RunBare(disks)};
    if (!RunLeader(etcd, disks, dir, &row.leader)) return 1;
    rows.push_back(row);
  }
  std::printf("\n%8s %7s | %11s %8s %8s %7s %9s | %11s %8s %8s\n", "disks", "nodes", "acks/s",
              "p50 ms", "p99 ms", "failed", "upd. CPU", "bare acks/s", "p50 ms", "p99 ms");
  for (const Row& r : rows) {
    const int nodes = (r.disks + FLAGS_disks_per_node - 1) / FLAGS_disks_per_node;
    std::printf("%8d %7d | %11.0f %8.2f %8.2f %7ld %8.0f%% | %11.0f %8.2f %8.2f\n", r.disks, nodes,
                r.leader.acks_per_sec, r.leader.p50_ms, r.leader.p99_ms, r.leader.failed,
                r.leader.update_cpu * 100, r.bare.acks_per_sec, r.bare.p50_ms, r.bare.p99_ms);
  }
  std::printf("target: 100000 disks at 1 Hz (100000 acks/s) with p99 under 20 ms\n");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  if (FLAGS_mode != "rate" && FLAGS_mode != "storm") {
    std::fprintf(stderr, "disk_bench: --mode is rate or storm\n");
    return 2;
  }
  if (!MasterProcess::NamespacesAvailable()) {
    std::fprintf(stderr, "disk_bench: needs root and unshare (a private /var/run per master)\n");
    return 1;
  }
  EtcdServer etcd;
  EtcdServer::Options etcd_options;
  // The whole tree is one record, and so is a pool's map (6.5 MiB at 65,536
  // PGs of 6 shards).
  etcd_options.max_request_bytes = 256ll << 20;
  // Compacted as run-master.sh's: the storm's heals rewrite that map for minutes.
  etcd_options.flags = dovex::orvo::bench::ReadEtcdFlags(QUARNEL_ETCD_FLAGS);
  if (!etcd.Start(etcd_options)) return 1;
  char dir_template[] = "/tmp/disk_bench_XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const int status = FLAGS_mode == "storm" ? dovex::orvo::bench::RunStormMode(etcd, dir)
                                           : RunRateMode(etcd, dir);
  std::filesystem::remove_all(dir);
  return status;
}
