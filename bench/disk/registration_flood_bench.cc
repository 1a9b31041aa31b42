// Peers that register and bootstrap vdisks against a leader on a local etcd,
// from loopback addresses other than its nodes', while a cluster of 4 hosts
// of 3 disks heartbeats. Prints what each peer's flood leaves behind; run it
// with --quarnel set to an older build for the baseline. Needs root (the
// master gets a private /var/run).
//
// --mode=ids: one registration entry (or with --in_heartbeat one heartbeat's
//   record) naming disk id and bucket id 4294967294 under the cluster's WWN
//   (which any caller reads from cluster info): the answer, the stored id
//   maxima, and what the console's "host add", "root add" and "disk add"
//   answer, before and after a restart.
// --mode=fill: `--peers` addresses register `--per_peer` new vdisks each
//   (disk id 0, no WWN); then a node's new vdisk and the console's "disk add"
//   are tried, and for `--minutes` every filler vdisk is booted again with a
//   new stamp once it went down (each round the view is written anew). Prints
//   etcd's database size each round and, half-way, how long one silent node's
//   disks take to be stored down.
// --mode=lines: the same peers' vdisks booted for `--rounds` rounds, each
//   left to go down: the master's log lines per round and the sites writing
//   the most.
// --mode=leaderships: for `--rounds` leaderships, each after a restart of the
//   master, the same peers register and boot new vdisks that no operator
//   attaches: the entries of the stored disk view once the previous
//   leadership's vdisks have gone down, and once this one's are up.
//
//   registration_flood_bench [--mode=fill] [--peers=256] [--per_peer=1024]
//       [--minutes=10] [--rounds=3] [--quarnel=path] [--etcd_flags=path|none]

#include <gflags/gflags.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "beating_nodes.h"
#include "bench_cluster.h"
#include "common/coordinator/client.h"
#include "common/logger.h"
#include "etcd_server.h"
#include "etcd_store_flags.h"
#include "master_process.h"
#include "quarnel.pb.h"
#include "sourced_call.h"
#include "storage_node_client.h"

DEFINE_string(mode, "fill", "ids, fill, lines or leaderships");
DEFINE_string(quarnel, QUARNEL_BINARY, "the master program");
DEFINE_string(etcd_flags, QUARNEL_ETCD_FLAGS, "etcd's flags file; none: etcd's defaults");
DEFINE_bool(in_heartbeat, false, "ids: the ids in a heartbeat's record rather than a registration");
DEFINE_int32(peers, 256, "fill, lines, leaderships: addresses registering vdisks");
DEFINE_int32(per_peer, 1024, "fill, lines, leaderships: new vdisks each address registers");
DEFINE_int32(minutes, 10, "fill: minutes of repeated bootstraps");
DEFINE_int32(rounds, 3, "lines: rounds of bootstraps; leaderships: leaderships");

namespace {

namespace coord = dovex::orvo::common::coordinator;
using dovex::orvo::bench::AwaitServing;
using dovex::orvo::bench::ImportTree;
using dovex::orvo::bench::NodeBatch;
using dovex::orvo::bench::SilentAgent;
using dovex::orvo::bench::TopologyJson;
using dovex::orvo::testing::BeatingNodes;
using dovex::orvo::testing::CallFrom;
using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::MasterProcess;
using dovex::orvo::testing::StorageNodeClient;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 4;
constexpr int kDisksPerHost = 3;
constexpr int kBatch = 4096;                       // the most entries one batch may carry
constexpr auto kRound = std::chrono::seconds(16);  // past the 12 s heartbeat time-out
constexpr char kMaxIdsKey[] = "/qn/topo/maxbucketID&maxdiskID";

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Peer `p`'s address: 127.4.x.y, none of the nodes'.
std::string PeerAddress(int p) {
  return "127.4." + std::to_string(p / 250) + "." + std::to_string(p % 250 + 1);
}

// The leader with its cluster heartbeating.
class Leader {
 public:
  explicit Leader(const EtcdServer& etcd) : etcd_(etcd) {
    MasterProcess::Options options;
    options.binary = FLAGS_quarnel;
    options.etcd_endpoint = etcd.endpoint();
    options.log_severity = "info";  // as in production
    master_ = std::make_unique<MasterProcess>(options);
  }

  bool Start(const std::string& dir) {
    std::string failure;
    if (!master_->Start() || !AwaitServing(*master_, &wwn_)) {
      std::fprintf(stderr, "the master did not serve:\n%s\n", master_->Output().c_str());
      return false;
    }
    if (!ImportTree(*master_, TopologyJson(kHosts * kDisksPerHost, kDisksPerHost, &SilentAgent),
                    dir + "/topology.json", &failure)) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return false;
    }
    std::vector<::store::BatchHeartbeatRequest> batches;
    for (int h = 0; h < kHosts; ++h) {
      batches.push_back(
          NodeBatch(h, kDisksPerHost, kHosts * kDisksPerHost, {}, wwn_, &SilentAgent));
    }
    nodes_ = std::make_unique<BeatingNodes>(master_->address(), std::move(batches));
    if (!nodes_->Boot(&failure)) {
      std::fprintf(stderr, "the cluster did not boot: %s\n", failure.c_str());
      return false;
    }
    nodes_->Start();
    return true;
  }
  // Stops the master (and its nodes): its log's text.
  std::string Stop() {
    nodes_.reset();
    master_->Signal(SIGINT);
    int status = 0;
    master_->WaitExit(std::chrono::seconds(60), &status);
    return master_->Output();
  }
  // A master again on the same store (its nodes no longer beat).
  bool Restart() {
    Stop();
    MasterProcess::Options options;
    options.binary = FLAGS_quarnel;
    options.etcd_endpoint = etcd_.endpoint();
    options.log_severity = "info";
    master_ = std::make_unique<MasterProcess>(options);
    return master_->Start() && AwaitServing(*master_, &wwn_);
  }

  MasterProcess& master() { return *master_; }
  BeatingNodes& nodes() { return *nodes_; }
  const std::string& wwn() const { return wwn_; }
  std::string Stored(const std::string& key) const {
    auto client = coord::Builder("etcd", etcd_.endpoint()).NewClient();
    const coord::RangeResult got = client->kv()->Get(key).Get();
    return got.error.Ok() && !got.kvs.empty() ? got.kvs.front().value.string() : "";
  }
  std::string Console(const std::vector<std::string>& words) const {
    std::string answer = master_->Console(words, 120000);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer.size() > 160 ? answer.substr(0, 160) + "..." : answer;
  }
  // etcd's database size in MiB.
  double DbMiB() const {
    const std::string status = Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd_.endpoint() +
                                     " endpoint status -w json 2>/dev/null");
    const size_t at = status.find("\"dbSize\":");
    return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 9, nullptr) / (1 << 20);
  }

 private:
  const EtcdServer& etcd_;
  std::unique_ptr<MasterProcess> master_;
  std::unique_ptr<BeatingNodes> nodes_;
  std::string wwn_;
};

// Runs `work(p)` for every peer p, 16 at a time.
void ForEachPeer(const std::function<void(int)>& work) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int p = next++; p < FLAGS_peers; p = next++) work(p);
    });
  }
  for (auto& t : threads) t.join();
}

// The disk ids each peer got for its new vdisks (no WWN, disk id 0).
std::vector<std::vector<uint64_t>> RegisterPeers(Leader& leader) {
  std::vector<std::vector<uint64_t>> ids(FLAGS_peers);
  std::mutex mu;
  std::map<std::string, int> refusals;
  const auto start = Clock::now();
  ForEachPeer([&](int p) {
    for (int from = 0; from < FLAGS_per_peer; from += kBatch) {
      ::store::BatchRegisterDiskRequest batch;
      for (int i = from; i < std::min(FLAGS_per_peer, from + kBatch); ++i) {
        *batch.add_reqs() = StorageNodeClient::Registration(
            "fill-" + std::to_string(p) + "-" + std::to_string(i), 0, "");
      }
      ::store::BatchRegisterDiskAck ack;
      std::string failure;
      if (!CallFrom(PeerAddress(p), leader.master().address(), "DealBatchRegister", batch, &ack,
                    &failure, 600000)) {
        std::lock_guard<std::mutex> lock(mu);
        ++refusals["call failed: " + failure];
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& entry : ack.acks()) {
        if (entry.success()) {
          ids[p].push_back(entry.disk_id());
        } else {
          // The reason without the uuid and the peer's address.
          static const std::regex varying("fill-[0-9-]+|127\\.4\\.[0-9.]+");
          ++refusals[std::regex_replace(entry.reason(), varying, "<...>")];
        }
      }
    }
  });
  size_t registered = 0;
  for (const auto& peer : ids) registered += peer.size();
  std::printf("%d peers registered %zu of %d new vdisks in %.1f s\n", FLAGS_peers, registered,
              FLAGS_peers * FLAGS_per_peer, Since(start));
  for (const auto& [reason, count] : refusals)
    std::printf("  refused %d: %s\n", count, reason.c_str());
  return ids;
}

// Boots every peer's vdisks with `stamp`: how many were taken up.
size_t BootPeers(Leader& leader, const std::vector<std::vector<uint64_t>>& ids, uint64_t stamp) {
  std::atomic<size_t> up{0};
  ForEachPeer([&](int p) {
    for (size_t from = 0; from < ids[p].size(); from += kBatch) {
      ::store::BatchBootstrapRequest batch;
      for (size_t i = from; i < std::min(ids[p].size(), from + kBatch); ++i) {
        *batch.add_req() = StorageNodeClient::Boot(ids[p][i], stamp);
      }
      ::store::BatchBootstrapAck ack;
      if (!CallFrom(PeerAddress(p), leader.master().address(), "DealBatchBootstrap", batch, &ack,
                    nullptr, 600000)) {
        continue;
      }
      for (const auto& entry : ack.ack()) up += entry.success() ? 1 : 0;
    }
  });
  return up;
}

int RunIds(Leader& leader) {
  const std::string peer = "127.0.0.88";
  ::store::ClusterInfoRequest ask;
  ::store::ClusterInfoResponse info;
  std::string failure;
  if (!CallFrom(peer, leader.master().address(), "DealClusterInfoRequest", ask, &info, &failure)) {
    std::fprintf(stderr, "cluster info: %s\n", failure.c_str());
    return 1;
  }
  std::printf("WWN read by %s: %s\n", peer.c_str(), info.wwn().c_str());
  std::printf("id maxima before: %s\n", leader.Stored(kMaxIdsKey).c_str());
  auto evil = StorageNodeClient::Registration("evil-x", 4294967294u, info.wwn());
  evil.set_bucket_id(4294967294u);
  if (FLAGS_in_heartbeat) {
    ::store::BatchHeartbeatRequest beat;
    *beat.add_req() = StorageNodeClient::Beat(1, 0, 1);
    *beat.mutable_req(0)->mutable_register_info() = evil;
    ::store::BatchHeartbeatAck ack;
    CallFrom(peer, leader.master().address(), "DealBatchHeartbeat", beat, &ack, &failure);
    std::printf("heartbeat with the record: answered %d entries\n", ack.ack_size());
  } else {
    ::store::BatchRegisterDiskRequest batch;
    *batch.add_reqs() = evil;
    ::store::BatchRegisterDiskAck ack;
    CallFrom(peer, leader.master().address(), "DealBatchRegister", batch, &ack, &failure);
    std::printf("registration entry: %s\n", ack.acks_size() != 1 ? ("no answer: " + failure).c_str()
                                            : ack.acks(0).success() ? "Success"
                                                                    : ack.acks(0).reason().c_str());
  }
  std::printf("id maxima after: %s\n", leader.Stored(kMaxIdsKey).c_str());
  for (int pass = 0; pass < 2; ++pass) {
    std::printf("%s\n", pass == 0 ? "console:" : "console after a restart:");
    const std::string n = std::to_string(pass);
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"host", "add", "--name=hx" + n, "--ctype=Disk", "--ptype=Root", "--pid=1",
              "--addr=127.0.0.1:9100"},
             {"root", "add", "--name=rx" + n, "--ctype=Host", "--sla=LevelCapacity"},
             {"disk", "add", "--name=dx" + n, "--addr=127.0.0.1:7100",
              "--qna_addr=127.0.0.1:9100"}}) {
      std::printf("  %s %s: %s\n", words[0].c_str(), words[1].c_str(),
                  leader.Console(words).c_str());
    }
    if (pass == 0 && !leader.Restart()) return 1;
  }
  std::printf("id maxima at the end: %s\n", leader.Stored(kMaxIdsKey).c_str());
  return 0;
}

int RunFill(Leader& leader) {
  const auto ids = RegisterPeers(leader);
  ::store::BatchRegisterDiskRequest own;
  *own.add_reqs() = StorageNodeClient::Registration("node-new-1", 0, leader.wwn());
  ::store::BatchRegisterDiskAck own_ack;
  CallFrom("127.0.1.50", leader.master().address(), "DealBatchRegister", own, &own_ack);
  std::printf("a node's new vdisk: %s\n",
              own_ack.acks_size() == 1 && own_ack.acks(0).success() ? "Success"
              : own_ack.acks_size() == 1 ? own_ack.acks(0).reason().c_str()
                                         : "no answer");
  std::printf("console disk add: %s\n",
              leader
                  .Console({"disk", "add", "--name=op-1", "--addr=127.0.0.1:7200",
                            "--qna_addr=127.0.0.1:9200"})
                  .c_str());
  std::printf("disk dump: %.1f MB\n",
              leader.master().Console({"disk", "dump"}, 120000).size() / 1e6);

  std::printf("\n%8s %8s %10s %8s %10s\n", "minute", "round", "booted up", "boot s", "dbSize MiB");
  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(FLAGS_minutes);
  bool silenced = false;
  double peak = 0;
  for (uint64_t round = 1; Clock::now() < end; ++round) {
    const auto round_start = Clock::now();
    const size_t up = BootPeers(leader, ids, round);
    const double boot_seconds = Since(round_start);
    const double db = leader.DbMiB();
    peak = std::max(peak, db);
    std::printf("%8.1f %8llu %10zu %8.1f %10.0f\n", Since(start) / 60,
                static_cast<unsigned long long>(round), up, boot_seconds, db);
    std::fflush(stdout);
    if (!silenced && Clock::now() > start + std::chrono::minutes(FLAGS_minutes) / 2) {
      silenced = true;
      // Node 3's host fails: its disks (10, 11, 12) must be stored down
      // about 12 s after their last heartbeat.
      const Clock::time_point last = leader.nodes().Silence(kHosts - 1);
      bool down = false;
      while (!down && Since(last) < 120) {
        const std::string view = leader.master().Console({"disk", "view", "dump"}, 60000);
        down = std::regex_search(view, std::regex("\n12\t\tDiskDown"));
        if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::printf(down ? "  a silent node's disk stored down %.1f s after its last heartbeat\n"
                       : "  a silent node's disk not stored down %.0f s after its last heartbeat\n",
                  Since(last));
    }
    std::this_thread::sleep_until(round_start + kRound);
  }
  std::printf("etcd dbSize peak %.0f MiB\n", peak);
  return 0;
}

int RunLines(Leader& leader) {
  const auto ids = RegisterPeers(leader);
  std::printf("\n%6s %10s %8s\n", "round", "booted up", "boot s");
  for (int round = 1; round <= FLAGS_rounds; ++round) {
    const auto round_start = Clock::now();
    const size_t up = BootPeers(leader, ids, round);
    std::printf("%6d %10zu %8.1f\n", round, up, Since(round_start));
    std::fflush(stdout);
    std::this_thread::sleep_until(round_start + kRound);
  }
  const std::string log = leader.Stop();
  std::map<std::string, size_t> sites;
  size_t lines = 0;
  const std::regex site(R"(\[([a-z_]+\.cc:[0-9]+)\])");
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::smatch match;
    const std::string line = log.substr(at, end - at);
    if (std::regex_search(line, match, site)) ++sites[match[1]];
    ++lines;
    at = end + 1;
  }
  std::printf("master log: %zu lines, %.1f MB in %d rounds (%.0f lines a round)\n", lines,
              log.size() / 1e6, FLAGS_rounds, static_cast<double>(lines) / FLAGS_rounds);
  std::vector<std::pair<size_t, std::string>> top;
  for (const auto& [name, count] : sites) top.emplace_back(count, name);
  std::sort(top.rbegin(), top.rend());
  for (size_t i = 0; i < std::min<size_t>(8, top.size()); ++i) {
    std::printf("  %8zu %s\n", top[i].first, top[i].second.c_str());
  }
  return 0;
}

// The entries of the stored disk view, as the console dumps it (a version
// line and a heading, then one line per disk).
int StoredViewEntries(Leader& leader) {
  const std::string view = leader.master().Console({"disk", "view", "dump"}, 60000);
  return static_cast<int>(std::count(view.begin(), view.end(), '\n')) - 2;
}

int RunLeaderships(Leader& leader) {
  std::printf("%10s %22s %18s\n", "leadership", "after the last's went", "after this one's");
  for (int leadership = 1; leadership <= FLAGS_rounds; ++leadership) {
    if (leadership > 1 && !leader.Restart()) return 1;
    // The previous leadership's vdisks, silent now, go down (12 s) and the
    // view is written.
    std::this_thread::sleep_for(kRound);
    const int before = StoredViewEntries(leader);
    const auto ids = RegisterPeers(leader);
    size_t expected = 0;
    for (const auto& peer : ids) expected += peer.size();
    const size_t up = BootPeers(leader, ids, leadership);
    if (up != expected) std::printf("  %zu of %zu vdisks booted\n", up, expected);
    std::printf("%10d %22d %18d\n", leadership, before, StoredViewEntries(leader));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The figures are the master's; this program's store client stays quiet.
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);
  if (FLAGS_mode != "ids" && FLAGS_mode != "fill" && FLAGS_mode != "lines" &&
      FLAGS_mode != "leaderships") {
    std::fprintf(stderr, "registration_flood_bench: --mode is ids, fill, lines or leaderships\n");
    return 2;
  }
  if (!MasterProcess::NamespacesAvailable()) {
    std::fprintf(stderr, "registration_flood_bench: needs root and unshare\n");
    return 1;
  }
  EtcdServer etcd;
  EtcdServer::Options etcd_options;
  etcd_options.max_request_bytes = 32ll << 20;  // as scripts/run-master.sh gives it
  etcd_options.flags = dovex::orvo::bench::ReadEtcdFlags(FLAGS_etcd_flags);
  if (!etcd.Start(etcd_options)) return 1;
  char dir_template[] = "/tmp/registration_flood_XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  int status = 1;
  {
    Leader leader(etcd);
    if (leader.Start(dir)) {
      status = FLAGS_mode == "ids"     ? RunIds(leader)
               : FLAGS_mode == "fill"  ? RunFill(leader)
               : FLAGS_mode == "lines" ? RunLines(leader)
                                       : RunLeaderships(leader);
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
