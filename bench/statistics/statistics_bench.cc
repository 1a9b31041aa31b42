// Report intake of the statistics at cluster scale: a master's services on a
// loopback port, in this process, with a topology of --nodes hosts of
// --disks_per_node disks (all up), and storage nodes that each send one
// counter report (their disks, and --pgs_per_disk PG records per disk) every
// --interval_s seconds, spread evenly, through the RPC layer. Prints:
//   steady    - reports/s absorbed, and the statistics thread's CPU share
//               (its own thread's CPU time over the wall time, from /proc),
//               target under 10 % of one core;
//   flat out  - reports/s absorbed with --in_flight reports outstanding, and
//               the statistics thread's CPU per report;
//   baseline  - the same reports merged by direct calls on one thread (the
//               merge alone, no RPC, no queue);
//   console   - the time of "status" (target under 50 ms) and of
//               "topo counter dump --format=json", and of the JSON dump of
//               every disk, each the median of --console_runs calls.
//
//   statistics_bench [--nodes=1000] [--disks_per_node=10] [--pgs_per_disk=10]
//                    [--interval_s=15] [--seconds=60] [--in_flight=64]
#include <gflags/gflags.h>
#include <google/protobuf/stubs/callback.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/safe_timer.h"
#include "disk_counter_report.h"
#include "load_driver.h"
#include "memory_coordination_client.h"
#include "orvoconsole.pb.h"
#include "quarnel.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "storage_node_client.h"
#include "store/disk_state.h"
#include "store/master/common/db_client.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/service/quarnel_impl.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/statistics/counter_links.h"
#include "store/master/quarnel/statistics/quarnel_count.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

DEFINE_int32(nodes, 1000, "storage nodes (hosts)");
DEFINE_int32(disks_per_node, 10, "disks per node");
DEFINE_int32(pgs_per_disk, 10, "PG records per disk in each report");
DEFINE_int32(interval_s, 15, "seconds between two reports of one node");
DEFINE_int32(seconds, 60, "length of the steady phase");
DEFINE_int32(in_flight, 64, "reports outstanding in the flat-out phase");
DEFINE_int32(console_runs, 5, "calls per console command");

namespace qn = dovex::orvo::store::qn;
using dovex::orvo::store::DBClient;
using dovex::orvo::store::MasterConfig;
using dovex::orvo::testing::StorageNodeClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNodesPerRack = 20;
constexpr int kClients = 16;  // client connections the nodes share

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every disk is up, as the disk manager would say of a healthy cluster.
class AllUp : public qn::DiskLiveness {
 public:
  bool FindDiskState(uint32_t, qn::QNDiskState* state) const override {
    *state = qn::DiskUp;
    return true;
  }
  void SetDiskDeadTimeMs(uint32_t, uint64_t) override {}
  void ReloadDiskView() override {}
  uint64_t StateChanges() const override { return 0; }
};

// One pool, of the version the reports carry.
class OnePool : public qn::PoolInfoSource {
 public:
  bool GetPoolSomeInfoByPoolId(uint8_t pool_id, std::string* name, uint64_t* version,
                               uint32_t* factor) override {
    if (pool_id != 1) return false;
    *name = "bench";
    *version = 1;
    *factor = 2;
    return true;
  }
  bool GetAvailPgCnt(uint8_t pool_id, uint32_t* count) override {
    if (pool_id != 1) return false;
    *count = 1u << 24;  // every PG the reports name
    return true;
  }
};

// One root, a rack per 20 nodes, the nodes' disks IN; disk ids from 1.
void BuildTopology(qn::Topology& topo) {
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  qn::Root root("root", topo.AllocateBucketId(), qn::kBucketRack);
  topo.AddRoot(root);
  uint32_t rack_id = 0;
  for (int n = 0; n < FLAGS_nodes; ++n) {
    if (n % kNodesPerRack == 0) {
      qn::Rack rack("rack" + std::to_string(n / kNodesPerRack), topo.AllocateBucketId());
      topo.AddRack(root.id, qn::kBucketRoot, rack);
      rack_id = rack.id;
    }
    qn::Host host("host" + std::to_string(n), topo.AllocateBucketId());
    host.ip_addr = "127.0.1." + std::to_string(n % 250) + ":9000";
    topo.AddHost(rack_id, qn::kBucketRack, host);
    for (int d = 0; d < FLAGS_disks_per_node; ++d) {
      qn::Disk disk("vdisk-" + std::to_string(n) + "-" + std::to_string(d), topo.AllocateBucketId());
      disk.disk_id = topo.AllocateDiskId();
      disk.addr = "127.0.1." + std::to_string(n % 250) + ":" + std::to_string(7000 + d);
      disk.qna_addr = host.ip_addr;
      disk.status = qn::kDiskIn;
      topo.AddDisk(host.id, qn::kBucketHost, disk);
    }
  }
}

// Node n's report in round `round`: its disks with every figure a storage
// node fills, and its PGs.
::store::QuarnelInfoCountRequest NodeReport(int n, uint64_t round) {
  ::store::QuarnelInfoCountRequest request;
  for (int d = 0; d < FLAGS_disks_per_node; ++d) {
    const uint32_t disk_id = static_cast<uint32_t>(n * FLAGS_disks_per_node + d + 1);
    dovex::orvo::bench::FillDiskCounters(request.add_disk_infos(), disk_id, (1ull << 40) + round);
    for (int p = 0; p < FLAGS_pgs_per_disk; ++p) {
      ::store::PGInfoCount* pg = request.add_pg_infos();
      const uint32_t index = static_cast<uint32_t>((disk_id - 1) * FLAGS_pgs_per_disk + p);
      pg->set_pgid((1u << 24) | (index & 0xFFFFFF));
      pg->set_pool_version(1);
      pg->set_num_bytes_total((1ull << 30) + round * 4096);
      pg->set_wr_num_iops_4k_total(1000 + round);
      pg->set_wr_num_iops_64k_total(500 + round);
      pg->set_rd_num_iops_4k_total(2000 + round);
      pg->set_rd_num_iops_1m_total(10 + round);
    }
  }
  return request;
}

// CPU seconds (user + system) of thread `tid` of this process.
double ThreadCpuSeconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The statistics pool's worker thread.
pid_t StatisticsThread() {
  std::promise<pid_t> tid;
  qn::QuarnelCounter::GetInstance().Submit(
      [&tid] { tid.set_value(static_cast<pid_t>(syscall(SYS_gettid))); });
  return tid.get_future().get();
}

// Waits until every report submitted so far has been merged.
void DrainStatistics() {
  std::promise<void> drained;
  qn::QuarnelCounter::GetInstance().Submit([&drained] { drained.set_value(); });
  drained.get_future().wait();
}

struct Tally {
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> in_flight{0};
};

// Every node reports once per interval, node n at offset n/nodes of it.
void SteadyPhase(std::vector<std::unique_ptr<StorageNodeClient>>& clients,
                 const std::vector<::store::QuarnelInfoCountRequest>& reports, pid_t stats_tid) {
  Tally tally;
  const auto interval = std::chrono::duration<double>(FLAGS_interval_s);
  const double cpu0 = ThreadCpuSeconds(stats_tid);
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(FLAGS_seconds);
  uint64_t sent = 0;
  for (uint64_t slot = 0;; ++slot) {
    const int n = static_cast<int>(slot % reports.size());
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 interval * (static_cast<double>(slot) / reports.size()));
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    ++sent;
    tally.in_flight.fetch_add(1);
    clients[n % clients.size()]->InfoCountAsync(
        reports[n], [&tally](const ::store::QuarnelInfoCountResponse& response,
                             const std::string& failure) {
          (failure.empty() && response.r() == 0 ? tally.answered : tally.failed).fetch_add(1);
          tally.in_flight.fetch_sub(1);
        });
  }
  while (tally.in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double wall = Seconds(Clock::now() - start);
  const double cpu = ThreadCpuSeconds(stats_tid) - cpu0;
  std::printf("steady     %8.0f reports/s absorbed (%llu sent, %llu failed) over %.1f s; "
              "statistics thread %.2f %% of a core (target < 10 %%), %.0f us of its CPU per report "
              "(calculation passes and idle wake-ups included)\n",
              tally.answered.load() / wall, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(tally.failed.load()), wall, 100.0 * cpu / wall,
              1e6 * cpu / std::max<uint64_t>(1, tally.answered.load()));
}

// As many reports as the master takes, --in_flight outstanding.
void FlatOutPhase(std::vector<std::unique_ptr<StorageNodeClient>>& clients,
                  const std::vector<::store::QuarnelInfoCountRequest>& reports, pid_t stats_tid) {
  const int total = static_cast<int>(reports.size()) * 5;
  std::atomic<int> failed{0};
  const double cpu0 = ThreadCpuSeconds(stats_tid);
  const auto figures = dovex::orvo::bench::Drive(total, FLAGS_in_flight, [&](int i, auto done) {
    const size_t n = static_cast<size_t>(i) % reports.size();
    clients[n % clients.size()]->InfoCountAsync(
        reports[n], [&failed, done](const ::store::QuarnelInfoCountResponse& response,
                                    const std::string& failure) {
          if (!failure.empty() || response.r() != 0) failed.fetch_add(1);
          done();
        });
  });
  const double cpu = ThreadCpuSeconds(stats_tid) - cpu0;
  std::printf("flat out   %8.0f reports/s absorbed (%d failed), p50 %.0f us, p99 %.0f us; "
              "statistics thread %.0f us CPU per report\n",
              figures.ops_per_sec, failed.load(), figures.p50_us, figures.p99_us,
              1e6 * cpu / total);
}

// A done closure that does nothing, for direct calls.
struct NoAnswer : google::protobuf::Closure {
  void Run() override {}
};

// The merge alone: the same reports handed to the store directly.
void BaselinePhase(const std::vector<::store::QuarnelInfoCountRequest>& reports) {
  qn::QuarnelCounter& counter = qn::QuarnelCounter::GetInstance();
  std::promise<double> seconds;
  counter.Submit([&] {
    ::store::QuarnelInfoCountResponse response;
    NoAnswer done;
    const Clock::time_point t0 = Clock::now();
    for (int round = 0; round < 5; ++round) {
      for (const auto& report : reports) counter.AddInfosCounter(&report, &response, &done);
    }
    seconds.set_value(Seconds(Clock::now() - t0));
  });
  const double s = seconds.get_future().get();
  const double n = 5.0 * reports.size();
  std::printf("baseline   %8.0f reports/s merged by direct calls on one thread, %.0f us per "
              "report (no RPC, no queue)\n",
              n / s, 1e6 * s / n);
}

// The median time of a console command; -1, with the reason in *failure,
// when it fails.
double ConsoleMs(const std::string& address, const std::vector<std::string>& words,
                 size_t* answer_bytes, std::string* failure) {
  dovex::orvo::rpc::Channel channel;
  dovex::orvo::rpc::ChannelOptions options;
  options.timeout_ms = 60000;
  if (channel.Init(address.c_str(), &options) != 0) return -1;
  ::console::CommandService_Stub stub(&channel);
  std::vector<double> times;
  for (int r = 0; r < FLAGS_console_runs; ++r) {
    ::console::CommandRequest request;
    for (const auto& word : words) request.add_command(word);
    ::console::CommandResponse response;
    dovex::orvo::rpc::Controller cntl;
    const Clock::time_point t0 = Clock::now();
    stub.DealCommand(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
      *failure = cntl.ErrorText();
      return -1;
    }
    times.push_back(1000.0 * Seconds(Clock::now() - t0));
    *answer_bytes = response.result().size();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// One calculation pass (pool and topology totals, the disk states read on
// the update thread, the cluster rates), as the calculation tick runs it.
void CalculationPhase() {
  qn::QuarnelCounter& counter = qn::QuarnelCounter::GetInstance();
  std::vector<double> ms;
  for (int r = 0; r < 5; ++r) {
    std::promise<Clock::time_point> started;
    counter.Submit([&] {
      started.set_value(Clock::now());
      counter.CalculateCounter();
    });
    const Clock::time_point t0 = started.get_future().get();
    // The status write comes back as a task of its own.
    std::promise<void> update_passed;
    qn::QuarnelUpdate::GetInstance().Submit([&] { update_passed.set_value(); });
    update_passed.get_future().wait();
    DrainStatistics();
    ms.push_back(1000.0 * Seconds(Clock::now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("calculate  %8.2f ms per calculation pass with its disk status pass (median of 5)\n",
              ms[ms.size() / 2]);
}

void ConsolePhase(const std::string& address) {
  struct Command {
    std::vector<std::string> words;
    const char* target;
  };
  const Command commands[] = {
      {{"status"}, " (target < 50 ms)"},
      {{"topo", "counter", "dump", "--format=json"}, ""},
      {{"disk", "counter", "dump"}, ""},
      {{"disk", "counter", "dump", "--format=json"}, ""},
  };
  for (const Command& command : commands) {
    std::string text;
    for (const auto& word : command.words) text += (text.empty() ? "" : " ") + word;
    size_t bytes = 0;
    std::string failure;
    const double ms = ConsoleMs(address, command.words, &bytes, &failure);
    if (ms < 0) {
      std::printf("console    %-40s failed: %s\n", ("\"" + text + "\"").c_str(), failure.c_str());
      continue;
    }
    std::printf("console    %-40s %8.2f ms, %zu bytes%s\n", ("\"" + text + "\"").c_str(), ms,
                bytes, command.target);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  std::string error;
  if (!MasterConfig::GetInstance().Init("quarnel", "", &error)) {
    std::fprintf(stderr, "statistics_bench: %s\n", error.c_str());
    return 1;
  }
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);

  // The master's environment over an in-memory store.
  qn::QuarnelTimer::GetInstance().SetTimer(std::make_unique<SafeTimer>());
  if (!qn::QuarnelUpdate::GetInstance().Init()) return 1;
  DBClient::GetInstance().SetClient(
      std::make_shared<dovex::orvo::testing::MemoryCoordinationClient>());
  qn::TopologyWrapper& topology = qn::TopologyWrapper::GetInstance();
  static AllUp disks;  // outlive the statistics, which stop at exit
  topology.links().SetDiskLiveness(&disks);
  qn::TopologyWrapper::Setup setup;
  setup.env = qn::MasterEnv::Process();
  if (!topology.Init(setup, &error)) {
    std::fprintf(stderr, "statistics_bench: topology: %s\n", error.c_str());
    return 1;
  }
  BuildTopology(*topology.GetTopo());
  static OnePool pools;
  qn::QuarnelCounter& counter = qn::QuarnelCounter::GetInstance();
  counter.SetPoolSource(&pools);
  if (!counter.Init()) return 1;

  dovex::orvo::rpc::Server server;
  qn::QuarnelServiceImpl service;
  qn::QuarnelCommandServiceImpl console;
  server.AddService(&service, dovex::orvo::rpc::SERVER_DOESNT_OWN_SERVICE);
  server.AddService(&console, dovex::orvo::rpc::SERVER_DOESNT_OWN_SERVICE);
  if (server.Start("127.0.0.1:0", nullptr) != 0) return 1;
  const std::string address = server.listen_address().ToString();

  std::vector<::store::QuarnelInfoCountRequest> reports;
  for (int n = 0; n < FLAGS_nodes; ++n) reports.push_back(NodeReport(n, 1));
  std::vector<std::unique_ptr<StorageNodeClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<StorageNodeClient>(address, 60000));
  }
  const pid_t stats_tid = StatisticsThread();
  std::printf("%d nodes x %d disks, %d PG records per disk, one report per node every %d s "
              "(%.0f reports/s, %zu bytes each)\n",
              FLAGS_nodes, FLAGS_disks_per_node, FLAGS_pgs_per_disk, FLAGS_interval_s,
              static_cast<double>(FLAGS_nodes) / FLAGS_interval_s, reports[0].ByteSizeLong());

  SteadyPhase(clients, reports, stats_tid);
  DrainStatistics();
  FlatOutPhase(clients, reports, stats_tid);
  DrainStatistics();
  BaselinePhase(reports);
  CalculationPhase();
  ConsolePhase(address);

  server.Stop(0);
  server.Join();
  return 0;
}
