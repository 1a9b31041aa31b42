// Hostile and careless peers against a real master on a real etcd, through
// the RPC path storage nodes take:
// - calls and reports whose handling writes a line per call or per kept
//   record write at most a burst of each kind per window;
// - floods of reports the master keeps (scrub results under new chunk ids,
//   connection lists under new hosts) grow it by a bounded amount, while the
//   storage nodes' heartbeats keep being answered;
// - operators dumping a full table of connections at once do too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "beating_nodes.h"
#include "booted_cluster.h"
#include "chunk_distribution_map.pb.h"
#include "master_process.h"
#include "quarnel.pb.h"
#include "resident_memory.h"
#include "storage_node_client.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace peer_floods {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNodes = 4;
constexpr int kDisksPerNode = 3;
constexpr auto kStepDeadline = std::chrono::seconds(120);  // for any one step under load
constexpr int kLineBurst = 20;                             // lines of a kind per window
constexpr double kLineWindowSecs = 10;
constexpr long kGrowthBoundKiB = 256 * 1024;

// The master's resident set, in KiB (0 when it cannot be read).
long RssKiB(pid_t pid) { return long(ResidentBytes(pid) >> 10); }

// When each log line holding `text` was written, in seconds from the first
// day the log names. A line starts "<date> HH:MM:SS.ffffff [severity] ...".
std::vector<double> LineTimes(const std::string& output, const std::string& text) {
  std::vector<double> times;
  std::istringstream lines(output);
  std::string line;
  std::string first_date;
  while (std::getline(lines, line)) {
    if (line.find(text) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string date;
    int hours = 0;
    int minutes = 0;
    double seconds = 0;
    char colon = 0;
    if (!(fields >> date >> hours >> colon >> minutes >> colon >> seconds)) continue;
    if (first_date.empty()) first_date = date;
    const double day = date == first_date ? 0 : 86400;
    times.push_back(day + hours * 3600 + minutes * 60 + seconds);
  }
  return times;
}

// The most lines of `times` in one window of `window` seconds, the windows
// taken as the limiter opens them: each at the first line past the last.
// A line's time is when it was written, which on a busy machine may come a
// while after the limiter let it through; a window that slid over every
// line would catch the late ones of one window with the first of the next.
size_t MostWithinAnyWindow(std::vector<double> times, double window) {
  std::sort(times.begin(), times.end());
  size_t most = 0;
  for (size_t first = 0, last = 0; first < times.size(); first = last) {
    while (last < times.size() && times[last] - times[first] < window) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

// Runs `call` (node, thread, n) on `threads` peers of the master at
// `address`, each with a connection of its own, until `length` has passed;
// how many calls it counted as succeeded.
template <class Call>
uint64_t Flood(const std::string& address, int threads, std::chrono::seconds length, Call call) {
  std::atomic<uint64_t> succeeded{0};
  const auto end = Clock::now() + length;
  std::vector<std::thread> peers;
  for (int t = 0; t < threads; ++t) {
    peers.emplace_back([&, t] {
      StorageNodeClient node(address, 10000);
      for (uint64_t n = 0; Clock::now() < end; ++n) {
        if (call(node, t, n)) succeeded.fetch_add(1);
      }
    });
  }
  for (auto& peer : peers) peer.join();
  return succeeded.load();
}

// A leader at info, as in production, over a booted cluster of kNodes hosts
// of kDisksPerNode vdisks and one pool, p1.
class PeerFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }
  void TearDown() override {
    if (nodes_ != nullptr) nodes_->Stop();
    if (leader_ != nullptr) {
      std::string failure;
      EXPECT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
    }
  }

  // With `beating`, the nodes heartbeat every disk from before the pool is
  // made.
  void StartCluster(std::vector<std::string> config_lines, bool beating) {
    MasterProcess::Options options;
    options.binary = QUARNEL_BINARY;
    options.etcd_endpoint = TestLeader::SharedEtcd()->endpoint();
    options.config_lines = std::move(config_lines);
    options.lease_ttl = 10;  // a loaded machine must not depose it
    options.log_severity = "info";
    leader_ = std::make_unique<MasterProcess>(options);
    ASSERT_TRUE(leader_->Start());
    ASSERT_TRUE(leader_->WaitUntilServing(kStepDeadline)) << leader_->Output();
    std::string failure;
    ASSERT_TRUE(BuildBootedCluster(*leader_, kNodes, kDisksPerNode, &failure)) << failure;
    if (beating) StartBeating();
    if (HasFatalFailure()) return;
    ASSERT_EQ(leader_->Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}, 60000),
              "add pool success");
    ASSERT_TRUE(map_.ParseFromString(TestLeader::Stored("/qn/cdmap/1")));
    ASSERT_GT(map_.pgs_set_size(), 0);
  }

  // Storage nodes heartbeating every disk, each node waiting for its answer.
  void StartBeating() {
    std::vector<::store::BatchHeartbeatRequest> batches(kNodes);
    for (uint32_t disk = 1; disk <= kNodes * kDisksPerNode; ++disk) {
      *batches[(disk - 1) / kDisksPerNode].add_req() = StorageNodeClient::Beat(disk, 0, 0);
    }
    BeatingNodes::Options beating;
    beating.period = std::chrono::milliseconds(200);
    nodes_ = std::make_unique<BeatingNodes>(leader_->address(), std::move(batches), beating);
    std::string failure;
    ASSERT_TRUE(nodes_->Boot(&failure)) << failure;
    nodes_->Start();
    ASSERT_TRUE(nodes_->AwaitBeats(5 * kNodes, kStepDeadline));
    nodes_->TakeWindow();
  }

  // The 32-bit id of the map's PG `index`.
  uint32_t PgId(int index) const {
    const uint32_t stored = map_.pgs_set(index).pg_id();
    return stored >> 24 == 0 ? (1u << 24) | stored : stored;
  }

  std::unique_ptr<MasterProcess> leader_;
  std::unique_ptr<BeatingNodes> nodes_;
  ::store::DBCDMapInfo map_;  // pool 1 as stored
};

// A down check needs no session and no disk; a PG record of another pool
// version is read again by every calculation pass for as long as it lives.
// Both write at most a burst of their line per window, however many calls
// and passes there are.
TEST_F(PeerFloodTest, LinesThatCallsAndKeptRecordsMultiplyKeepToTheirWindow) {
  StartCluster({"qn_default_hb_msec=3600000", "qn_counter_calculate_ms=200"}, false);
  if (HasFatalFailure()) return;
  ::store::QuarnelInfoCountRequest report;
  for (int i = 0; i < map_.pgs_set_size(); ++i) {
    ::store::PGInfoCount* pg = report.add_pg_infos();
    pg->set_pgid(PgId(i));
    pg->set_pool_version(1000000);
  }
  StorageNodeClient node(leader_->address());
  ::store::QuarnelInfoCountResponse answer;
  std::string failure;
  ASSERT_TRUE(node.InfoCount(report, &answer, &failure)) << failure;

  // Two windows and a half of down checks, from two peers.
  const uint64_t checks = Flood(leader_->address(), 2, std::chrono::seconds(25),
                                [](StorageNodeClient& peer, int, uint64_t) {
                                  ::store::VDisksCheckDownRequest request;
                                  ::store::VDisksCheckDownResponse response;
                                  return peer.CheckDown(request, &response);
                                });
  ASSERT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
  const std::string output = leader_->Output();
  leader_.reset();
  // Far more calls than a window lets lines through; each kind writes in
  // every window the flood reached, never more than the burst.
  EXPECT_GT(checks, 10u * kLineBurst);
  for (const char* text : {"Received request from ", "version is not consistent:  pool=p1"}) {
    const std::vector<double> times = LineTimes(output, text);
    std::printf("\"%s\": %zu lines, at most %zu within %g s\n", text, times.size(),
                MostWithinAnyWindow(times, kLineWindowSecs), kLineWindowSecs);
    EXPECT_GT(times.size(), static_cast<size_t>(kLineBurst)) << text;
    EXPECT_LE(MostWithinAnyWindow(times, kLineWindowSecs), static_cast<size_t>(kLineBurst))
        << text;
  }
}

// Requests whose text fields are not UTF-8 fail as they are parsed, and the
// protobuf library writes a line for each: those lines reach the log (or
// standard error) at most a burst per window, however many such requests
// peers send.
TEST_F(PeerFloodTest, RequestsThatAreNotUtf8WriteALimitedTrickleOfLines) {
  MasterProcess::Options options;
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = TestLeader::SharedEtcd()->endpoint();
  options.lease_ttl = 10;
  options.log_severity = "info";
  leader_ = std::make_unique<MasterProcess>(options);
  ASSERT_TRUE(leader_->Start());
  ASSERT_TRUE(leader_->WaitUntilServing(kStepDeadline)) << leader_->Output();

  constexpr int kPeers = 4;
  constexpr int kCallsPerPeer = 250;
  std::atomic<int> refused{0};
  const auto start = Clock::now();
  {
    // This process's protobuf library writes a line for each request too.
    google::protobuf::LogSilencer quiet;
    std::vector<std::thread> peers;
    for (int t = 0; t < kPeers; ++t) {
      peers.emplace_back([&] {
        StorageNodeClient node(leader_->address(), 10000);
        ::store::BatchRegisterDiskRequest request;
        *request.add_reqs() = StorageNodeClient::Registration("\xc3\x28", 1, "wwn");
        ::store::BatchRegisterDiskAck ack;
        for (int n = 0; n < kCallsPerPeer; ++n) {
          std::string failure;
          if (!node.Register(request, &ack, &failure)) refused.fetch_add(1);
        }
      });
    }
    for (auto& peer : peers) peer.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string failure;
  ASSERT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
  const std::string output = leader_->Output();
  leader_.reset();

  EXPECT_EQ(refused.load(), kPeers * kCallsPerPeer);
  size_t lines = 0;
  for (size_t at = output.find("invalid UTF-8"); at != std::string::npos;
       at = output.find("invalid UTF-8", at + 1)) {
    ++lines;
  }
  // The windows the flood's lines can fall in: those it spanned, and one
  // more for lines written after it.
  const size_t windows = static_cast<size_t>(seconds / kLineWindowSecs) + 2;
  std::printf("%d refused requests in %.1f s: %zu lines\n", refused.load(), seconds, lines);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, windows * kLineBurst);
}

// Peers that push what the master keeps under keys of their choosing.
struct MemoryFlood {
  const char* name;
  // One call of peer `thread`, its `n`th; true when answered r = 0.
  bool (*call)(const PeerFloodTest& test, StorageNodeClient& peer, int thread, uint64_t n);
  // What the console shows of the table afterwards (may be null).
  void (*check_console)(MasterProcess& leader);
};

void PrintTo(const MemoryFlood& flood, std::ostream* os) { *os << flood.name; }

class PeerMemoryFloodTest : public PeerFloodTest,
                            public ::testing::WithParamInterface<MemoryFlood> {
 public:
  // 2,000 faulty results of new chunks of one PG, every shard reported.
  static bool PushScrubResults(const PeerFloodTest& test, StorageNodeClient& peer, int thread,
                               uint64_t n) {
    const auto& self = static_cast<const PeerMemoryFloodTest&>(test);
    const int index = static_cast<int>((n * 7 + static_cast<uint64_t>(thread)) %
                                       static_cast<uint64_t>(self.map_.pgs_set_size()));
    const uint32_t pg_id = self.PgId(index);
    ::store::ScrubResultPushRequest request;
    request.set_pg_id(pg_id);
    constexpr uint64_t kPerPush = 2000;
    const uint64_t first = ((static_cast<uint64_t>(thread) << 40) | (n * kPerPush)) + 1;
    for (uint64_t chunk = first; chunk < first + kPerPush; ++chunk) {
      ::store::ChunkScrubResult& result = (*request.mutable_scrub_results())[chunk];
      result.set_chunk_id(chunk);
      result.set_result_flags(1);
      result.set_pg_id(pg_id);
      int shard_index = 0;
      for (const auto& shard : self.map_.pgs_set(index).init_set()) {
        auto& entry = (*result.mutable_shards_results())[shard.vdisk_id()];
        entry.set_valid(true);
        entry.set_disk_id(shard.vdisk_id());
        entry.set_shard_idx(shard_index++);
        entry.set_len(4096);
      }
    }
    request.set_count(static_cast<uint32_t>(kPerPush));
    ::store::ScrubResultPushResponse response;
    return peer.ScrubResultPush(request, &response) && response.r() == 0;
  }

  // A host never reported before, with 4,096 connections of the widest
  // addresses.
  static bool ReportConnections(const PeerFloodTest&, StorageNodeClient& peer, int thread,
                                uint64_t n) {
    ::store::ConnectionInfosRequest request;
    request.set_host_ip(htonl(0x0A000000u + static_cast<uint32_t>(thread) * 0x100000u +
                              static_cast<uint32_t>(n)));
    for (uint32_t i = 0; i < 4096; ++i) {
      ::store::Connection* conn = request.add_conns();
      conn->set_conn(i);
      conn->set_src_ip_addr(inet_addr("192.168.200.201"));
      conn->set_src_port(50000 + i % 10000);
      conn->set_dst_ip_addr(inet_addr("192.168.201.202"));
      conn->set_dst_port(60000);
    }
    ::store::ConnectionInfosResponse response;
    return peer.ConnectionInfos(request, &response) && response.r() == 0;
  }

  // The store holds more results than a list shows: the list says how many
  // it left out.
  static void ListScrubResults(MasterProcess& leader) {
    const std::string list = leader.Console({"scrub", "result", "list"}, 60000);
    EXPECT_LT(list.size(), 16u << 20);
    EXPECT_NE(list.find(" more results not listed: a list shows 65536 at most; --pg_id lists "
                        "one PG's whole.\n"),
              std::string::npos)
        << list.substr(0, 200);
  }
};

TEST_P(PeerMemoryFloodTest, GrowsTheMasterBoundedlyWhileHeartbeatsAreAnswered) {
  // 400 PGs: enough to fill the store's bound of scrub results as well as
  // the PGs' own.
  StartCluster({"qn_default_hb_msec=6000", "qn_pool_default_pg_cnt_per_vdisk=100"}, true);
  if (HasFatalFailure()) return;
  const long before = RssKiB(leader_->pid());
  ASSERT_GT(before, 0);
  std::atomic<long> most{before};
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding.load()) {
      most.store(std::max(most.load(), RssKiB(leader_->pid())));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const MemoryFlood flood = GetParam();
  const uint64_t answered =
      Flood(leader_->address(), 4, std::chrono::seconds(30),
            [this, &flood](StorageNodeClient& peer, int thread, uint64_t n) {
              return flood.call(*this, peer, thread, n);
            });
  flooding.store(false);
  sampler.join();
  most.store(std::max(most.load(), RssKiB(leader_->pid())));

  std::printf("%s: %llu calls answered, RSS %ld KiB before, %ld KiB at most\n", flood.name,
              static_cast<unsigned long long>(answered), before, most.load());
  EXPECT_GT(answered, 100u);
  EXPECT_LE(most.load() - before, kGrowthBoundKiB)
      << "RSS " << before << " KiB before, " << most.load() << " KiB at most";
  const BeatWindow seen = nodes_->TakeWindow();
  EXPECT_GT(seen.sent, 0u);
  EXPECT_EQ(seen.refused(), 0u) << seen.ReasonText();
  const std::string status = leader_->Console({"status"});
  EXPECT_NE(status.find(" 12 in, 12 up, 0 down, 0 dead"), std::string::npos) << status;
  if (flood.check_console != nullptr) flood.check_console(*leader_);
}

// Connection records at their bound (1,048,576, which any peer can fill),
// and operators asking for their dump, four as JSON and four as text at once:
// each answer lists what a dump shows at most and counts the rest, the master
// grows by a bounded amount and the nodes' heartbeats keep being answered.
TEST_F(PeerFloodTest, ConnectionDumpsOfFullRecordsStayBoundedWhileHeartbeatsAreAnswered) {
  StartCluster({"qn_default_hb_msec=6000"}, true);
  if (HasFatalFailure()) return;
  StorageNodeClient peer(leader_->address());
  constexpr uint64_t kHosts = 256;  // of 4,096 connections each
  for (uint64_t host = 0; host < kHosts; ++host) {
    ASSERT_TRUE(PeerMemoryFloodTest::ReportConnections(*this, peer, 0, host)) << host;
  }
  nodes_->TakeWindow();
  const long before = RssKiB(leader_->pid());
  ASSERT_GT(before, 0);
  std::atomic<long> most{before};
  std::atomic<bool> dumping{true};
  std::thread sampler([&] {
    while (dumping.load()) {
      most.store(std::max(most.load(), RssKiB(leader_->pid())));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::string> answers(8);
  std::vector<std::thread> operators;
  for (size_t i = 0; i < answers.size(); ++i) {
    operators.emplace_back([&, i] {
      std::vector<std::string> words = {"conn", "counter", "dump"};
      if (i % 2 == 0) words.push_back("--format=json");
      answers[i] = leader_->Console(words, 120000);
    });
  }
  for (auto& op : operators) op.join();
  dumping.store(false);
  sampler.join();
  const BeatWindow seen = nodes_->TakeWindow();

  std::printf("8 connection dumps: RSS %ld KiB before, %ld KiB at most; heartbeats: %llu sent, "
              "p50 %.1f ms, longest %.1f ms\n",
              before, most.load(), static_cast<unsigned long long>(seen.sent),
              seen.Quantile(0.5), seen.max_ms());
  const std::string note = std::to_string(kHosts * 4096 - 65536) +
                           " more connections not listed: a dump shows 65536 at most.";
  for (const std::string& answer : answers) {
    EXPECT_LT(answer.size(), 16u << 20);
    EXPECT_NE(answer.find(note), std::string::npos) << answer.substr(0, 200);
  }
  EXPECT_LE(most.load() - before, kGrowthBoundKiB)
      << "RSS " << before << " KiB before, " << most.load() << " KiB at most";
  EXPECT_EQ(seen.refused(), 0u) << seen.ReasonText();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, PeerMemoryFloodTest,
    ::testing::Values(MemoryFlood{"ScrubResults", &PeerMemoryFloodTest::PushScrubResults,
                                  &PeerMemoryFloodTest::ListScrubResults},
                      MemoryFlood{"Connections", &PeerMemoryFloodTest::ReportConnections,
                                  nullptr}),
    [](const ::testing::TestParamInfo<MemoryFlood>& info) { return info.param.name; });

}  // namespace
}  // namespace peer_floods
}  // namespace dovex::orvo::testing
