// A quarnel master on a local etcd whose storage nodes heartbeat it.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "beating_nodes.h"
#include "bench_cluster.h"
#include "etcd_server.h"
#include "master_process.h"
#include "served_under_load.h"

namespace {

using dovex::orvo::testing::BeatingNodes;
using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::MasterProcess;
namespace bench = dovex::orvo::bench;

// Start multiplies this by the node count, so 32 nodes give a topology of 96 disks, and each
// node's batch is built with the same constant.
constexpr int kDisksPerNode = 3;

// CPU seconds (user and system) process `pid` has spent.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. When the file cannot be read the string is empty and the result
  // is 0.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  // The first field after the name is field 3, the state, so i is the field's number in the stat
  // line. With 150 and 100 ticks in fields 14 and 15, at 100 ticks a second, the result is 2.5.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  }
  return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

class BeatenMaster : public ServedUnderLoad {
 public:
  bool Start(const std::string& binary, int port, int nodes, int beat_ms) {
    if (!etcd_.Start()) return false;
    MasterProcess::Options options;
    options.binary = binary;
    options.etcd_endpoint = etcd_.endpoint();
    options.port = port;
    options.log_severity = "info";  // as in production
    // Room for the held connections besides the master's own: all this
    // process may give.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    options.open_files_soft = options.open_files_hard = int(files.rlim_max);
    master_ = std::make_unique<MasterProcess>(options);
    std::string wwn;
    std::string failure;
    if (!master_->Start() || !bench::AwaitServing(*master_, &wwn)) {
      std::fprintf(stderr, "the master did not serve:\n%s\n", master_->Output().c_str());
      return false;
    }
    const int disks = nodes * kDisksPerNode;
    if (!bench::ImportTree(*master_, bench::TopologyJson(disks, kDisksPerNode, &bench::SilentAgent),
                           master_->run_dir() + "/topology.json", &failure)) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return false;
    }
    // Built only now because each batch carries wwn, which is filled in while the master is
    // awaited above.
    std::vector<::store::BatchHeartbeatRequest> batches;
    for (int n = 0; n < nodes; ++n) {
      batches.push_back(bench::NodeBatch(n, kDisksPerNode, disks, {}, wwn, &bench::SilentAgent));
    }
    BeatingNodes::Options beating;
    beating.period = std::chrono::milliseconds(beat_ms);
    beating.timeout_ms = 30000;
    nodes_ = std::make_unique<BeatingNodes>(master_->address(), std::move(batches), beating);
    if (!nodes_->Boot(&failure)) {
      std::fprintf(stderr, "the cluster did not boot: %s\n", failure.c_str());
      return false;
    }
    nodes_->Start();
    return true;
  }
  ~BeatenMaster() override { nodes_.reset(); }

  std::vector<double> TakeLatencies() override {
    const auto window = nodes_->TakeWindow();
    // Refusals add up over the windows taken, so failed() leaves out those of a window not yet
    // taken.
    failed_ += int(window.refused());
    return window.latency_ms;
  }
  int failed() override { return failed_; }
  // Only the master's own process counts; etcd and this process are left out.
  double CpuSeconds() override { return ProcessCpuSeconds(master_->pid()); }

 private:
  // Members are destroyed in reverse order, so the master goes before the etcd whose endpoint it
  // was given.
  EtcdServer etcd_;
  std::unique_ptr<MasterProcess> master_;
  std::unique_ptr<BeatingNodes> nodes_;
  int failed_ = 0;
};

}  // namespace

std::unique_ptr<ServedUnderLoad> StartBeatenMaster(const std::string& binary, int port, int nodes,
                                                   int beat_ms) {
  auto master = std::make_unique<BeatenMaster>();
  // On failure the object is destroyed here, with whatever members it already holds, and the
  // caller gets null.
  if (!master->Start(binary, port, nodes, beat_ms)) return nullptr;
  return master;
}
