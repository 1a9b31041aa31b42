// The topology's costs by tree size: trees of 10, 1,000, 10,000 and 16,667
// hosts with 12 vdisks each (one root, a rack per 20 hosts; the largest is
// the 200,000 disks a leader serves) are saved to a local etcd started for
// the run and loaded back by a new wrapper, dumped as the "topo dump" table,
// given one capacity report per disk, and dumped in their JSON form and
// imported from it by a leader of an empty store. Every figure is printed in
// total and per disk, beside a baseline:
//   save     - a bare put of a value of the record's size
//   load     - a bare get of that key
//   dump     - a walk over every bucket of the tree without formatting
//   pass     - looking every disk up by its disk id without updating it
//   json     - the JSON document of the tree (as "topo dump --format=json"
//              makes it), beside the "topo dump" table
//   read     - the document's file read and parsed (the import's part on a
//              thread of its own), beside a bare read of the file
//   add      - the parsed document added to the tree of a leader whose store
//              holds none, and the tree saved (the import's part on the
//              update thread), beside the load from the store
// The save/load path is linear in the tree when the per-disk figures stay
// flat as the tree grows.
//
// Usage: topology_bench [largest host count, default 16667]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "common/logger.h"
#include "etcd_server.h"
#include "store/master/common/db_client.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/env/answer_text.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_json_file.h"
#include "store/master/quarnel/topology/topology_save.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/master/quarnel/topology/tree_text.h"

namespace qn = dovex::orvo::store::qn;
using dovex::orvo::store::DBClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDisksPerHost = 12;
constexpr int kHostsPerRack = 20;
constexpr uint64_t kTiB = 1ull << 40;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

qn::MasterEnv Env(DBClient* db) {
  // Nothing here queues work: no PG layer is registered and no disk event
  // is reported.
  return qn::MasterEnv{&qn::QuarnelTimer::GetInstance(), &qn::QuarnelUpdate::GetInstance(), db};
}

// One root, a rack per 20 hosts, `hosts` hosts of 12 IN disks.
void Build(qn::Topology& topo, int hosts) {
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  qn::Root root("root", topo.AllocateBucketId(), qn::kBucketRack);
  topo.AddRoot(root);
  uint32_t rack_id = 0;
  for (int h = 0; h < hosts; ++h) {
    if (h % kHostsPerRack == 0) {
      qn::Rack rack("rack" + std::to_string(h / kHostsPerRack), topo.AllocateBucketId());
      topo.AddRack(root.id, qn::kBucketRoot, rack);
      rack_id = rack.id;
    }
    qn::Host host("host" + std::to_string(h), topo.AllocateBucketId());
    host.ip_addr = "127.0.1." + std::to_string(h % 250) + ":9000";
    topo.AddHost(rack_id, qn::kBucketRack, host);
    for (int d = 0; d < kDisksPerHost; ++d) {
      qn::Disk disk("vdisk-" + std::to_string(h) + "-" + std::to_string(d), topo.AllocateBucketId());
      disk.disk_id = topo.AllocateDiskId();
      disk.addr = "127.0.1." + std::to_string(h % 250) + ":" + std::to_string(7000 + d);
      disk.qna_addr = host.ip_addr;
      disk.status = qn::kDiskIn;
      topo.AddDisk(host.id, qn::kBucketHost, disk);
    }
  }
}

// A file of the system's temporary directory holding `content`, removed
// with the object.
struct TempFile {
  explicit TempFile(const std::string& content)
      : path((std::filesystem::temp_directory_path() /
              ("topology_bench_" + std::to_string(::getpid()) + ".json"))
                 .string()) {
    std::ofstream(path, std::ios::trunc) << content;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string path;
};

struct Row {
  const char* what;
  double ms;
  double baseline_ms;
};

void Print(int hosts, const std::vector<Row>& rows) {
  const double disks = static_cast<double>(hosts) * kDisksPerHost;
  for (const Row& row : rows) {
    std::printf("%7d hosts %7.0f disks  %-8s %10.2f ms %8.3f us/disk   baseline %10.2f ms %8.3f us/disk\n",
                hosts, disks, row.what, row.ms, row.ms * 1000 / disks, row.baseline_ms,
                row.baseline_ms * 1000 / disks);
  }
}

bool RunSize(const std::string& endpoint, int hosts) {
  DBClient writer;
  if (!writer.Init(endpoint)) return false;
  std::string error;
  // A first round trip sets the connection up before anything is timed.
  writer.SaveDataToDBSync("/bench/topology/warm", "x", &error);
  writer.DeleteDataFromDBSync(qn::TopologySave::kTopologyKey, &error);
  writer.DeleteDataFromDBSync(qn::TopologySave::kMaxIdKey, &error);

  qn::TopologyWrapper first;
  qn::TopologyWrapper::Setup setup;
  setup.env = Env(&writer);
  setup.json_path = "/dev/null";
  if (!first.Init(setup, &error)) {
    std::fprintf(stderr, "init: %s\n", error.c_str());
    return false;
  }
  qn::Topology& topo = *first.GetTopo();
  auto start = Clock::now();
  Build(topo, hosts);
  const double build_ms = MsSince(start);

  std::string record;
  {
    std::shared_lock<std::shared_mutex> lock(topo.rwlock());
    first.GetSaver()->EncodeTopology(&record);
  }
  start = Clock::now();
  qn::TopoErr saved;
  {
    std::shared_lock<std::shared_mutex> lock(topo.rwlock());
    saved = first.GetSaver()->SaveTopologyEtcd();
  }
  const double save_ms = MsSince(start);
  if (saved != qn::kTopoOk) {
    std::fprintf(stderr, "%d hosts: save failed: %s (record of %zu bytes)\n", hosts,
                 qn::TopoErr2Str(saved).c_str(), record.size());
    return false;
  }
  start = Clock::now();
  writer.SaveDataToDBSync("/bench/topology/bare", record, &error);
  const double bare_put_ms = MsSince(start);

  DBClient reader;
  reader.Init(endpoint);
  std::string warm;
  reader.LoadDataByKeyFromDB("/bench/topology/warm", &warm, &error);
  qn::TopologyWrapper second;
  setup.env = Env(&reader);
  start = Clock::now();
  const bool loaded = second.Init(setup, &error);
  const double load_ms = MsSince(start);
  if (!loaded || second.GetTopo()->CountBuckets(qn::kBucketDisk) != topo.CountBuckets(qn::kBucketDisk)) {
    std::fprintf(stderr, "%d hosts: load failed: %s\n", hosts, error.c_str());
    return false;
  }
  std::string value;
  start = Clock::now();
  reader.LoadDataByKeyFromDB("/bench/topology/bare", &value, &error);
  const double bare_get_ms = MsSince(start);

  std::shared_lock<std::shared_mutex> read(topo.rwlock());
  start = Clock::now();
  qn::TreeText table(topo, qn::TreeText::Table::kTree);
  while (!table.WriteSlice(SIZE_MAX)) {
  }
  const qn::AnswerText dump = table.Take();
  const double dump_ms = MsSince(start);
  size_t visited = 0;
  start = Clock::now();
  topo.TopoTraversalNotSafe(1, qn::kBucketRoot, [&visited](qn::Bucket*) { ++visited; });
  const double walk_ms = MsSince(start);
  read.unlock();

  // The JSON form, written to a file and imported by a leader whose store
  // holds no tree.
  std::string json;
  read.lock();
  start = Clock::now();
  first.GetSaver()->SaveTopologyJson(&json);
  const double json_ms = MsSince(start);
  read.unlock();
  const TempFile file(json);
  const std::string& json_file = file.path;
  start = Clock::now();
  {
    std::ifstream in(json_file);
    const std::string bare((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const double bare_read_ms = MsSince(start);
  // The import's two parts, as "topo add from json" runs them: the file read
  // and parsed on a thread of its own, then added and saved on the update
  // thread, into a leader whose store holds no tree.
  qn::TopologyJsonDocument doc;
  start = Clock::now();
  const qn::TopoErr parsed = qn::ReadTopologyJsonFile(json_file, &doc, &error);
  const double read_ms = MsSince(start);
  if (parsed != qn::kTopoOk) {
    std::fprintf(stderr, "%d hosts: the JSON file is refused: %s\n", hosts, error.c_str());
    return false;
  }
  writer.DeleteDataFromDBSync(qn::TopologySave::kTopologyKey, &error);
  writer.DeleteDataFromDBSync(qn::TopologySave::kMaxIdKey, &error);
  qn::TopologyWrapper third;
  setup.env = Env(&writer);
  if (!third.Init(setup, &error)) {
    std::fprintf(stderr, "init: %s\n", error.c_str());
    return false;
  }
  qn::TopoErr added;
  start = Clock::now();
  {
    std::unique_lock<std::shared_mutex> lock(third.GetTopo()->rwlock());
    added = third.GetSaver()->LoadTopologyJson(std::move(doc), json_file, &error);
    if (added == qn::kTopoOk) added = third.GetSaver()->SaveTopologyEtcd();
  }
  const double add_ms = MsSince(start);
  if (added != qn::kTopoOk ||
      third.GetTopo()->CountBuckets(qn::kBucketDisk) != topo.CountBuckets(qn::kBucketDisk)) {
    std::fprintf(stderr, "%d hosts: import failed: %s %s\n", hosts, qn::TopoErr2Str(added).c_str(),
                 error.c_str());
    return false;
  }

  const uint32_t disks = topo.CountBuckets(qn::kBucketDisk);
  std::unique_lock<std::shared_mutex> write(topo.rwlock());
  start = Clock::now();
  for (uint32_t disk_id = 1; disk_id <= disks; ++disk_id) {
    qn::ReportDiskInfo report;
    report.disk_id = disk_id;
    report.total_size = kTiB;
    report.avail_size = kTiB / 2 + disk_id;
    report.total_meta_size = 1 << 30;
    report.avail_meta_size = 1 << 29;
    topo.UpdateDiskStatisticNotSafe(report);
  }
  const double pass_ms = MsSince(start);
  size_t found = 0;
  start = Clock::now();
  for (uint32_t disk_id = 1; disk_id <= disks; ++disk_id) {
    found += topo.GetBucketByDiskIdNotSafe(disk_id) != nullptr;
  }
  const double lookup_ms = MsSince(start);

  std::printf("%7d hosts: build %.1f ms, record %zu bytes, dump %zu bytes, JSON %zu bytes, "
              "%zu buckets walked, %zu disks found\n",
              hosts, build_ms, record.size(), dump.size(), json.size(), visited, found);
  Print(hosts, {{"save", save_ms, bare_put_ms},
                {"load", load_ms, bare_get_ms},
                {"dump", dump_ms, walk_ms},
                {"pass", pass_ms, lookup_ms},
                {"json", json_ms, dump_ms},
                {"read", read_ms, bare_read_ms},
                {"add", add_ms, load_ms}});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::max(10, std::atoi(argv[1])) : 16667;
  // The figures are about the topology, not about writing a log line per disk.
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::error);
  const std::string conf = "/dev/null";
  std::string error;
  if (!dovex::orvo::store::MasterConfig::GetInstance().Init("quarnel", conf, &error)) {
    std::fprintf(stderr, "options: %s\n", error.c_str());
    return 1;
  }
  // The record of 10,000 hosts is larger than etcd's default request limit
  // (1.5 MiB); the run lifts it, as a cluster of that size must (the master's
  // own limit, qn_db_max_request_bytes, is 32 MiB).
  dovex::orvo::testing::EtcdServer etcd;
  dovex::orvo::testing::EtcdServer::Options options;
  options.max_request_bytes = 256ll << 20;
  if (!etcd.Start(options)) {
    std::fprintf(stderr, "etcd did not start\n");
    return 1;
  }
  for (int hosts : {10, 1000, 10000, 16667}) {
    if (hosts > largest) break;
    if (!RunSize(etcd.endpoint(), hosts)) return 1;
  }
  return 0;
}
