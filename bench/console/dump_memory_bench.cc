// What the console's largest dumps cost the master in memory and time: a
// leader on a local etcd (`--quarnel`, an older build for the baseline)
// holding a tree of `--disks` disks on hosts of `--per_host` (imported in
// parts of at most 262,144 buckets, a root each), the first `--reporting` of
// them reporting their counters as storage nodes do; a master of its own
// for each dump. Each dump is asked for by `--callers` callers at once that
// read their answers as they come and keep nothing of them; before it the
// master gives its free memory back (`heap release`) and its resident memory
// is read once it has settled, and its peak resident memory (VmHWM, reset
// first) is read once every answer has arrived. Prints per dump the answer's
// bytes, the resting and peak resident memory, the peak above the resting
// figure as a multiple of the callers' answers, and the wall time to the
// last byte. Needs root (the master gets a private /var/run).
//
//   dump_memory_bench [--disks=200000] [--per_host=12] [--reporting=-1 (all)]
//                     [--dumps=name,...] [--callers=1] [--quarnel=path]
//                     [--max_answer_bytes=N]
#include <gflags/gflags.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "common/logger.h"
#include "disk_counter_report.h"
#include "etcd_server.h"
#include "master_memory.h"
#include "master_process.h"
#include "orvoconsole.pb.h"
#include "resident_memory.h"
#include "rpc_meta.pb.h"
#include "storage_node_client.h"
#include "test_net.h"

DEFINE_int32(disks, 200000, "disks in the tree");
DEFINE_int32(per_host, 12, "disks per host");
DEFINE_int32(reporting, -1, "disks that report their counters (the first ones); -1: all");
DEFINE_string(dumps, "", "the dumps to run, by name (see the table printed); empty: all");
DEFINE_int32(callers, 1, "callers asking for each dump at once");
DEFINE_string(quarnel, QUARNEL_BINARY, "the master program");
DEFINE_int64(max_answer_bytes, 0,
             "the master's --max_response_body_size (0: its default, 1 GiB; the JSON counter dump "
             "of 200,000 disks takes 1.4 GB)");

namespace {

namespace coord = dovex::orvo::common::coordinator;
namespace rpc = dovex::orvo::rpc;
using dovex::orvo::bench::FillDiskCounters;
using dovex::orvo::bench::ResetPeak;
using dovex::orvo::bench::Resting;
using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::MasterProcess;
using dovex::orvo::testing::PeakResidentBytes;
using dovex::orvo::testing::StorageNodeClient;
using Clock = std::chrono::steady_clock;

// The most buckets one import adds.
constexpr int kBucketsPerImport = 262144;

struct Dump {
  const char* name;
  std::vector<std::string> words;
};

const Dump kDumps[] = {
    {"topo", {"topo", "dump"}},
    {"topo-json", {"topo", "dump", "--format=json"}},
    {"disk", {"disk", "dump"}},
    {"disk-json", {"disk", "dump", "--format=json"}},
    {"counter", {"disk", "counter", "dump"}},
    {"counter-json", {"disk", "counter", "dump", "--format=json"}},
};

// One part of the tree: root `root_id`, then its hosts, then their disks,
// bucket ids in that order from `root_id` and disk ids from `first_disk`.
std::string TreePart(uint32_t root_id, uint32_t first_disk, int disks) {
  const int per_host = FLAGS_per_host;
  const int hosts = (disks + per_host - 1) / per_host;
  const uint32_t first_host = root_id + 1;
  const uint32_t first_disk_bucket = first_host + static_cast<uint32_t>(hosts);
  std::ostringstream os;
  os << R"({"MaxBucketId": ")" << first_disk_bucket + disks - 1 << R"(", "MaxDiskId": ")"
     << first_disk + disks - 1 << R"(",)"
     << R"( "BucketTypes": [{"type_name": "Root"}, {"type_name": "Host"}, {"type_name": "Disk"}],)"
     << R"( "Root": [{"name": "root)" << root_id << R"(", "bucket_id": ")" << root_id
     << R"(", "performance_level": "LevelCapacity", "fault_level": "Host", "child_type": "Host"}],)"
     << R"( "Host": [)";
  for (int h = 0; h < hosts; ++h) {
    const uint32_t id = first_host + static_cast<uint32_t>(h);
    os << (h == 0 ? "" : ", ") << R"({"name": "host-)" << id << R"(", "bucket_id": ")" << id
       << R"(", "child_type": "Disk", "parent_type": "Root", "parent_id": ")" << root_id
       << R"(", "host_addr": "127.0.)" << id / 250 % 250 << "." << id % 250 + 1 << R"(:9000"})";
  }
  os << R"(], "Disk": [)";
  for (int d = 0; d < disks; ++d) {
    const uint32_t host = first_host + static_cast<uint32_t>(d / per_host);
    const uint32_t disk_id = first_disk + static_cast<uint32_t>(d);
    os << (d == 0 ? "" : ", ") << R"({"name": "7f3c2a10-5b6d-4e8f-9a0b-)" << 100000000000 + disk_id
       << R"(", "bucket_id": ")" << first_disk_bucket + d << R"(", "parent_type": "Host",)"
       << R"( "parent_id": ")" << host << R"(", "disk_addr": "127.0.)" << host / 250 % 250 << "."
       << host % 250 + 1 << ":" << 10000 + d % per_host << R"(", "qna_addr": "127.0.)"
       << host / 250 % 250 << "." << host % 250 + 1 << R"(:9000", "disk_id": ")" << disk_id
       << R"(", "capacity": "0", "avail_size": "0", "disk_status": "0"})";
  }
  os << "]}";
  return os.str();
}

// Imports the tree in parts; the buckets it holds, or 0.
int64_t ImportTree(const MasterProcess& master, const std::string& dir) {
  const int per_host = FLAGS_per_host;
  // Disks of a part such that its root, hosts and disks fit one import.
  const int most = static_cast<int>(int64_t{kBucketsPerImport - 1} * per_host / (per_host + 1));
  const int parts = (FLAGS_disks + most - 1) / most;
  uint32_t next_bucket = 1;
  uint32_t next_disk = 1;
  int64_t buckets = 0;
  for (int part = 0; part < parts; ++part) {
    const int disks = FLAGS_disks / parts + (part < FLAGS_disks % parts ? 1 : 0);
    const std::string path = dir + "/tree_" + std::to_string(part) + ".json";
    std::ofstream(path) << TreePart(next_bucket, next_disk, disks);
    const std::string answer =
        master.Console({"topo", "add", "from", "json", "--json_path=" + path}, 900000);
    std::filesystem::remove(path);
    if (answer != "Success\n") {
      std::fprintf(stderr, "import of part %d: %s\n", part, answer.c_str());
      return 0;
    }
    const int hosts = (disks + per_host - 1) / per_host;
    next_bucket += static_cast<uint32_t>(1 + hosts + disks);
    next_disk += static_cast<uint32_t>(disks);
    buckets += 1 + hosts + disks;
  }
  return buckets;
}

// Every reporting disk's counters, a host's disks a report, from 16 threads.
bool Report(const MasterProcess& master, int reporting) {
  const int per_host = FLAGS_per_host;
  const int reports = (reporting + per_host - 1) / per_host;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      StorageNodeClient client(master.address(), 60000);
      for (int r = next++; r < reports; r = next++) {
        ::store::QuarnelInfoCountRequest request;
        for (int d = r * per_host; d < std::min(reporting, (r + 1) * per_host); ++d) {
          const auto disk_id = static_cast<uint32_t>(d + 1);
          FillDiskCounters(request.add_disk_infos(), disk_id, (1ull << 40) + disk_id * 4096ull);
        }
        ::store::QuarnelInfoCountResponse response;
        if (!client.InfoCount(request, &response) || response.r() != 0) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (failed > 0) std::fprintf(stderr, "%d counter reports failed\n", failed.load());
  return failed == 0;
}

// Asks for `words` on a connection of its own and reads the answer as it
// arrives, keeping none of it: the answer's bytes (its result's), or -1.
int64_t ReadDump(const MasterProcess& master, const std::vector<std::string>& words) {
  rpc::EndPoint address;
  if (!rpc::ParseEndPoint(master.address(), &address)) return -1;
  const int fd = orvo_rpc_test::ConnectTo(address);
  if (fd < 0) return -1;
  rpc::wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("console.CommandService");
  meta.mutable_request()->set_method_name("DealCommand");
  meta.set_correlation_id(1);
  ::console::CommandRequest request;
  for (const auto& word : words) request.add_command(word);
  int64_t bytes = -1;
  if (orvo_rpc_test::SendAll(fd, orvo_rpc_test::MakeFrame(meta.SerializeAsString(),
                                                          request.SerializeAsString()))) {
    constexpr int kTimeoutMs = 1800000;
    const std::string header = orvo_rpc_test::ReadBytes(fd, 12, kTimeoutMs);
    if (header.size() == 12) {
      const uint32_t body = orvo_rpc_test::ReadU32(header, 4);
      const uint32_t meta_size = orvo_rpc_test::ReadU32(header, 8);
      orvo_rpc_test::ReadBytes(fd, meta_size, kTimeoutMs);
      // The message: the result's tag and length, then its bytes.
      const std::string head =
          orvo_rpc_test::ReadBytes(fd, std::min<uint32_t>(11, body - meta_size), kTimeoutMs);
      uint64_t length = 0;
      size_t at = 1;
      for (int shift = 0; at < head.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(head[at++]);
        length |= uint64_t(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
      }
      uint64_t left = body - meta_size - head.size();
      char sink[1 << 16];
      while (left > 0) {
        const ssize_t got = ::recv(fd, sink, std::min<uint64_t>(sizeof(sink), left), 0);
        if (got <= 0) break;
        left -= static_cast<uint64_t>(got);
      }
      if (left == 0) bytes = head.empty() ? 0 : static_cast<int64_t>(length);
    }
  }
  ::close(fd);
  return bytes;
}

double Mb(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

bool Wanted(const char* name) {
  if (FLAGS_dumps.empty()) return true;
  std::stringstream list(FLAGS_dumps);
  for (std::string item; std::getline(list, item, ',');) {
    if (item == name) return true;
  }
  return false;
}

// A master holding the tree and the counters, serving; null when it could
// not be set up (said on standard error).
std::unique_ptr<MasterProcess> SetUp(EtcdServer& etcd, coord::Client& store,
                                     const std::string& dir, int64_t* buckets) {
  store.kv()->Delete("/qn/", {coord::OpOption::WithPrefix()}).Get();
  MasterProcess::Options options;
  options.binary = FLAGS_quarnel;
  options.etcd_endpoint = etcd.endpoint();
  options.log_severity = "info";  // as in production
  // The tree of half a million buckets is one record of about 40 MB; the
  // JSON dump's file goes with the run.
  options.config_lines = {"qn_db_max_request_bytes=268435456",
                          "qn_topo_json_path=" + dir + "/topology.json"};
  if (FLAGS_max_answer_bytes > 0) {
    options.flags.push_back("--max_response_body_size=" + std::to_string(FLAGS_max_answer_bytes));
  }
  auto master = std::make_unique<MasterProcess>(options);
  if (!master->Start() || !master->WaitUntilServing(std::chrono::seconds(60))) {
    std::fprintf(stderr, "the master did not serve:\n%s\n", master->Output().c_str());
    return nullptr;
  }
  *buckets = ImportTree(*master, dir);
  if (*buckets == 0) return nullptr;
  const int reporting = FLAGS_reporting < 0 ? FLAGS_disks : std::min(FLAGS_reporting, FLAGS_disks);
  if (!Report(*master, reporting)) return nullptr;
  return master;
}

// Each dump on a master of its own, so that what one dump left in the
// allocator's caches does not hide part of the next one's peak.
int Run(EtcdServer& etcd, const std::string& dir) {
  const auto store = coord::Builder("etcd", etcd.endpoint()).NewClient();
  std::printf("%s: %d disks on hosts of %d, %d reporting\n", FLAGS_quarnel.c_str(), FLAGS_disks,
              FLAGS_per_host, FLAGS_reporting < 0 ? FLAGS_disks : FLAGS_reporting);
  std::printf("%-13s %8s %8s %13s %9s %9s %10s %7s %8s\n", "dump", "buckets", "callers",
              "answer bytes", "rest MB", "peak MB", "above MB", "x answer", "wall s");
  std::fflush(stdout);
  for (const Dump& dump : kDumps) {
    if (!Wanted(dump.name)) continue;
    int64_t buckets = 0;
    const std::unique_ptr<MasterProcess> master = SetUp(etcd, *store, dir, &buckets);
    if (master == nullptr) return 1;
    const int64_t rest = Resting(*master);
    ResetPeak(master->pid());
    std::vector<int64_t> answers(static_cast<size_t>(FLAGS_callers), -1);
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < FLAGS_callers; ++c) {
      callers.emplace_back(
          [&, c] { answers[static_cast<size_t>(c)] = ReadDump(*master, dump.words); });
    }
    for (auto& caller : callers) caller.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t peak = PeakResidentBytes(master->pid());
    int64_t total = 0;
    for (const int64_t bytes : answers) total += std::max<int64_t>(bytes, 0);
    const bool all = std::all_of(answers.begin(), answers.end(), [](int64_t b) { return b > 0; });
    std::printf("%-13s %8lld %8d %13lld %9.0f %9.0f %10.0f %7.2f %8.1f%s\n", dump.name,
                static_cast<long long>(buckets), FLAGS_callers,
                static_cast<long long>(answers[0]), Mb(rest), Mb(peak), Mb(peak - rest),
                total > 0 ? static_cast<double>(peak - rest) / static_cast<double>(total) : 0.0,
                wall, all ? "" : "  (a caller got no answer)");
    std::fflush(stdout);
    master->Signal(SIGINT);
    int status = 0;
    master->WaitExit(std::chrono::seconds(60), &status);
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);
  return dovex::orvo::bench::RunBesideEtcd("dump_memory_bench", QUARNEL_ETCD_FLAGS, Run);
}
