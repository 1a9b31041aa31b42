// What a topology import costs the master in memory: a leader on a local
// etcd (`--quarnel`, an older build for the baseline) imports each document
// below from a file; before it the master gives its free memory back and its
// resident memory is read once it has settled, its peak resident memory
// (VmHWM, reset first) once the answer has come, and its resident memory
// again once it has settled after the answer, without asking it to give
// anything back. Prints per document the file's bytes, its answer, the
// resting, peak and after figures and the peak above the resting figure as a
// multiple of the file. Needs root (the master gets a private /var/run).
//
//   import_memory_bench [--values=4190000] [--disks=200000] [--quarnel=path]
#include <gflags/gflags.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/logger.h"
#include "etcd_server.h"
#include "master_memory.h"
#include "master_process.h"

DEFINE_int64(values, 4190000, "values of the documents made of bare values");
DEFINE_int32(disks, 200000, "disks of the tree document (one host to 12)");
DEFINE_string(quarnel, QUARNEL_BINARY, "the master program");

namespace {

using dovex::orvo::bench::ResetPeak;
using dovex::orvo::bench::Resting;
using dovex::orvo::bench::Settled;
using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::MasterProcess;
using dovex::orvo::testing::PeakResidentBytes;

// `values` bare zeros as the items of the member `member`, listed or not.
std::string BareValues(const std::string& member, bool listed) {
  std::string text = R"({"MaxBucketId": "0", "MaxDiskId": "0", "BucketTypes": )";
  text += listed ? R"([{"type_name": ")" + member + R"("}])" : std::string(R"("")");
  text += ", \"" + member + "\": [";
  text.reserve(text.size() + 2 * static_cast<size_t>(FLAGS_values) + 4);
  for (int64_t i = 0; i < FLAGS_values; ++i) text += i == 0 ? "0" : ",0";
  text += "]}";
  return text;
}

// A tree of one root, hosts of 12 disks and `--disks` disks, as the dump
// writes it (every value a string).
std::string Tree() {
  constexpr int kPerHost = 12;
  const int hosts = (FLAGS_disks + kPerHost - 1) / kPerHost;
  const int first_disk_bucket = 2 + hosts;
  std::string text = R"({"MaxBucketId": ")" + std::to_string(first_disk_bucket + FLAGS_disks - 1) +
                     R"(", "MaxDiskId": ")" + std::to_string(FLAGS_disks) +
                     R"(", "BucketTypes": [{"type_name": "Root"}, {"type_name": "Host"},)"
                     R"( {"type_name": "Disk"}], "Root": [{"name": "r1", "bucket_id": "1",)"
                     R"( "performance_level": "LevelCapacity", "fault_level": "Host",)"
                     R"( "child_type": "Host"}], "Host": [)";
  const auto ip = [](int host) {
    return "192.168." + std::to_string(100 + host / 150) + "." + std::to_string(100 + host % 150);
  };
  for (int h = 0; h < hosts; ++h) {
    text += std::string(h == 0 ? "" : ", ") + R"({"name": "storage-node-)" + std::to_string(h) +
            R"(", "bucket_id": ")" + std::to_string(2 + h) +
            R"(", "child_type": "Disk", "parent_type": "Root", "parent_id": "1", "host_addr": ")" +
            ip(h) + R"(:19000"})";
  }
  text += R"(], "Disk": [)";
  char uuid[40];
  for (int d = 0; d < FLAGS_disks; ++d) {
    const int h = d / kPerHost;
    std::snprintf(uuid, sizeof(uuid), "6f1c2a9e-%04x-4b7d-9c3e-%012x", d % 0x10000, d);
    text += std::string(d == 0 ? "" : ", ") + R"({"name": ")" + uuid + R"(", "bucket_id": ")" +
            std::to_string(first_disk_bucket + d) + R"(", "parent_type": "Host", "parent_id": ")" +
            std::to_string(2 + h) + R"(", "disk_addr": ")" + ip(h) + ":" +
            std::to_string(20000 + d % kPerHost) + R"(", "qna_addr": ")" + ip(h) +
            R"(:19000", "disk_id": ")" + std::to_string(d + 1) +
            R"(", "capacity": "15259010", "avail_size": "12207208", "disk_status": "0"})";
  }
  text += "]}";
  return text;
}

struct Document {
  const char* name;
  std::string (*make)();
};

const Document kDocuments[] = {
    {"values-unlisted", [] { return BareValues("x", false); }},
    {"values-as-disks", [] { return BareValues("Disk", true); }},
    {"tree", Tree},
};

double Mb(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

int Run(EtcdServer& etcd, const std::string& dir) {
  std::printf("%s\n%-16s %12s %9s %9s %9s %9s %8s  %s\n", FLAGS_quarnel.c_str(), "document",
              "file bytes", "rest MB", "peak MB", "above MB", "after MB", "x file", "answer");
  std::fflush(stdout);
  for (const Document& document : kDocuments) {
    // A master of its own for each document, so that what one import left
    // in the allocator's caches does not hide part of the next one's peak.
    MasterProcess::Options options;
    options.binary = FLAGS_quarnel;
    options.etcd_endpoint = etcd.endpoint();
    options.log_severity = "info";
    options.config_lines = {"qn_db_max_request_bytes=268435456",
                            "qn_topo_json_path=" + dir + "/topology.json"};
    MasterProcess master(options);
    if (!master.Start() || !master.WaitUntilServing(std::chrono::seconds(60))) {
      std::fprintf(stderr, "the master did not serve:\n%s\n", master.Output().c_str());
      return 1;
    }
    const std::string path = dir + "/" + document.name + ".json";
    const std::string text = document.make();
    std::ofstream(path) << text;
    const int64_t rest = Resting(master);
    ResetPeak(master.pid());
    std::string answer =
        master.Console({"topo", "add", "from", "json", "--json_path=" + path}, 900000);
    const int64_t peak = PeakResidentBytes(master.pid());
    const int64_t after = Settled(master);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    std::printf("%-16s %12zu %9.0f %9.0f %9.0f %9.0f %8.2f  %s\n", document.name, text.size(),
                Mb(rest), Mb(peak), Mb(peak - rest), Mb(after),
                static_cast<double>(peak - rest) / static_cast<double>(text.size()),
                answer.substr(0, 60).c_str());
    std::fflush(stdout);
    std::filesystem::remove(path);
    master.Signal(SIGINT);
    int status = 0;
    master.WaitExit(std::chrono::seconds(60), &status);
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);
  return dovex::orvo::bench::RunBesideEtcd("import_memory_bench", QUARNEL_ETCD_FLAGS, Run);
}
