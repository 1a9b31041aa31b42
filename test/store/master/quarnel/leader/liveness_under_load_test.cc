// Liveness under outside load, with a real master on a real etcd: storage
// nodes heartbeat as real ones do (each waiting for its answer) while
// operators loop a console dump that takes seconds in all, while outside
// callers keep the master's bound of outside work full, and while peers
// register tens of thousands of vdisks. No heartbeat is refused, none waits
// longer than kLongestWait, and no disk is declared down.
//
// The bounds, for a loaded 2-core machine (and AddressSanitizer):
// - A heartbeat waits at most for the update thread's running task (a few
//   milliseconds: a slice of a dump, a flood's call) and for the RPC layer's
//   threads, which the dumps' answers and the flood keep busy. On the shared
//   8-core machine at six times its cores in load, the longest wait seen was
//   1.8 s, and a machine shared with several suites at once has shown more.
//   kLongestWait, 4.5 s, leaves room for that and stays below what one whole
//   dump of the pool here held the thread when a dump was built in one task
//   (a heartbeat then waited 5.2 s, and 19 beats were refused).
// - The disks' heartbeat time-out, 6 s, is above kLongestWait and 30 beat
//   periods: a disk goes down only if the master handled none of its beats
//   for that long.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "beating_nodes.h"
#include "booted_cluster.h"
#include "cluster_info_flood.h"
#include "etcd_server.h"
#include "sourced_call.h"
#include "storage_node_client.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using Words = std::vector<std::string>;

constexpr int kNodes = 4;
constexpr int kDisksPerNode = 3;
constexpr auto kBeatPeriod = std::chrono::milliseconds(200);
constexpr auto kLongestWait = std::chrono::milliseconds(4500);
constexpr auto kStepDeadline = std::chrono::seconds(120);  // for any one step under load
// A registration batch is worked in slices of the update thread's task budget
// (50 ms) with two store writes each, so a heartbeat waits for one slice at
// most: 3 s is far above that, even on a crowded machine, and far below the
// 7 s a batch of 8,000 new vdisks held a heartbeat when it ran in one task.
constexpr auto kLongestWaitUnderRegistrations = std::chrono::milliseconds(3000);
constexpr int kBatchBound = 4096;  // the entries one storage node's batch may carry
constexpr int kAddressShare = 1024;  // the unattached vdisks one address may hold

class LivenessUnderLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    // An etcd of its own, which takes the large pool's map in one record.
    EtcdServer::Options etcd_options;
    etcd_options.max_request_bytes = 64 << 20;
    ASSERT_TRUE(etcd_.Start(etcd_options));
    MasterProcess::Options options;
    options.etcd_endpoint = etcd_.endpoint();
    options.config_lines = {"qn_default_hb_msec=6000"};
    // Its lease is not what is tested: a loaded machine must not depose it.
    options.lease_ttl = 10;
    options.log_severity = "info";  // a debug line per PG would be most of the load
    options.binary = QUARNEL_BINARY;
    // Its log is not flushed per line at info: it serves when it answers.
    leader_ = std::make_unique<MasterProcess>(options);
    ASSERT_TRUE(leader_->Start());
    std::string wwn;
    const auto serving_deadline = std::chrono::steady_clock::now() + kStepDeadline;
    while (!leader_->ClusterInfo(&wwn, 500)) {
      ASSERT_LT(std::chrono::steady_clock::now(), serving_deadline) << leader_->Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string failure;
    ASSERT_TRUE(BuildBootedCluster(*leader_, kNodes, kDisksPerNode, &failure)) << failure;

    // One node per host; its disks booted again (the same boot, or a new one
    // for a disk that went down while the cluster was built).
    std::vector<::store::BatchHeartbeatRequest> batches(kNodes);
    for (uint32_t disk = 1; disk <= kNodes * kDisksPerNode; ++disk) {
      *batches[(disk - 1) / kDisksPerNode].add_req() = StorageNodeClient::Beat(disk, 0, 0);
    }
    BeatingNodes::Options beating;
    beating.period = kBeatPeriod;
    nodes_ = std::make_unique<BeatingNodes>(leader_->address(), std::move(batches), beating);
    ASSERT_TRUE(nodes_->Boot(&failure)) << failure;
    nodes_->Start();
  }

  void TearDown() override {
    if (nodes_ != nullptr) nodes_->Stop();
    if (leader_ != nullptr) {
      std::string failure;
      EXPECT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
    }
  }

  // Beats until every node has had a few answers, so that the load runs
  // against nodes in their stride.
  void Settle() {
    EXPECT_TRUE(nodes_->AwaitBeats(5 * kNodes, kStepDeadline));
    nodes_->TakeWindow();
  }

  // What the nodes saw under the load: nothing refused, no wait past
  // `longest`, no disk declared down (its next heartbeat would have been
  // refused, and the disk would not be up now).
  void ExpectLivenessKept(std::chrono::milliseconds longest = kLongestWait) {
    const BeatWindow seen = nodes_->TakeWindow();
    ASSERT_GT(seen.sent, 0u);
    EXPECT_EQ(seen.refused(), 0u) << seen.ReasonText();
    EXPECT_LT(seen.max_ms(), longest.count())
        << "p50 " << seen.Quantile(0.5) << " ms, p99 " << seen.Quantile(0.99) << " ms";
    EXPECT_TRUE(seen.refused_disks.empty());
    const std::string status = leader_->Console({"status"});
    EXPECT_NE(status.find(" 12 in, 12 up, 0 down, 0 dead"), std::string::npos) << status;
  }

  EtcdServer etcd_;
  std::unique_ptr<MasterProcess> leader_;
  std::unique_ptr<BeatingNodes> nodes_;
};

TEST_F(LivenessUnderLoadTest, OperatorsDumpingALargePoolDelayNoHeartbeat) {
  // 12 vdisks x 16,384 / 3 shards: 65,536 PGs, whose JSON dump is some
  // 30 MB.
  ASSERT_EQ(leader_->Console({"config", "set", "--qn_pool_default_pg_cnt_per_vdisk=16384"}),
            "set success\n");
  ASSERT_EQ(leader_->Console({"pool", "create", "--name=big", "--SLA_type=LevelCapacity"}, 120000),
            "add pool success");
  Settle();

  // Two operators, two dumps each, one after the other.
  std::vector<std::thread> operators;
  std::vector<std::string> heads(4);  // the answers' first bytes
  for (int op = 0; op < 2; ++op) {
    operators.emplace_back([&, op] {
      for (int round = 0; round < 2; ++round) {
        heads[op * 2 + round] =
            leader_->Console({"pg", "dump", "--pool_name=big", "--format=json"}, 120000)
                .substr(0, 100);
      }
    });
  }
  for (auto& op : operators) op.join();
  for (const std::string& head : heads) EXPECT_EQ(head.rfind("{", 0), 0u) << head;
  ExpectLivenessKept();
}

TEST_F(LivenessUnderLoadTest, AFloodAtTheOutsideBoundDelaysNoHeartbeat) {
  Settle();
  ClusterInfoFlood flood(leader_->address(), {});
  flood.Start();
  // The bound is full once a call is refused busy; then every node beats
  // twenty times more under the flood.
  ASSERT_TRUE(flood.WaitForBusy(1, kStepDeadline)) << flood.counts().first_failure;
  EXPECT_TRUE(nodes_->AwaitBeats(20 * kNodes, kStepDeadline));
  flood.Stop();
  const ClusterInfoFlood::Counts counts = flood.counts();
  EXPECT_GT(counts.busy, 0u);
  EXPECT_GT(counts.ran, 0u);
  EXPECT_EQ(counts.failed, 0u) << counts.first_failure;
  ExpectLivenessKept();
}

TEST_F(LivenessUnderLoadTest, RegistrationBatchesDelayNoHeartbeat) {
  Settle();
  std::string wwn;
  ASSERT_TRUE(leader_->ClusterInfo(&wwn, 5000));
  auto batch_of = [&](const std::string& prefix, int entries) {
    ::store::BatchRegisterDiskRequest batch;
    for (int i = 0; i < entries; ++i) {
      *batch.add_reqs() = StorageNodeClient::Registration(
          prefix + std::to_string(i), 0, wwn, "host-" + std::to_string(i / 64));
    }
    return batch;
  };
  const int call_ms = static_cast<int>(std::chrono::milliseconds(kStepDeadline).count());

  // 30,000 new vdisks in one batch, the right WWN: refused whole, every entry
  // with the reason, and not one registered (the next id handed out is the
  // one after the cluster's own disks).
  StorageNodeClient peer(leader_->address(), call_ms);
  ::store::BatchRegisterDiskAck refused;
  std::string failure;
  ASSERT_TRUE(peer.Register(batch_of("huge-", 30000), &refused, &failure)) << failure;
  ASSERT_EQ(refused.acks_size(), 30000);
  for (const ::store::RegisterDiskAck& ack : refused.acks()) {
    ASSERT_FALSE(ack.success());
    ASSERT_NE(ack.reason().find("more than the " + std::to_string(kBatchBound)), std::string::npos)
        << ack.reason();
  }
  ::store::BatchRegisterDiskAck probe;
  ASSERT_TRUE(peer.Register(batch_of("probe-", 1), &probe, &failure)) << failure;
  ASSERT_TRUE(probe.acks(0).success()) << probe.acks(0).reason();
  EXPECT_EQ(probe.acks(0).disk_id(), static_cast<uint64_t>(kNodes * kDisksPerNode + 1));

  // Thirty-two peers at once, each from an address of its own with a batch
  // of as many new vdisks as one address may hold: 32,768 new vdisks, every
  // one registered under an id of its own.
  constexpr int kPeers = 32;
  std::vector<::store::BatchRegisterDiskAck> acks(kPeers);
  std::vector<std::string> failures(kPeers);
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      const std::string source = "127.0.10." + std::to_string(p + 1);
      if (!CallFrom(source, leader_->address(), "DealBatchRegister",
                    batch_of("p" + std::to_string(p) + "-", kAddressShare), &acks[p],
                    &failures[p], call_ms) &&
          failures[p].empty()) {
        failures[p] = "the call failed";
      }
    });
  }
  for (auto& t : peers) t.join();
  std::set<uint64_t> ids;
  for (int p = 0; p < kPeers; ++p) {
    ASSERT_TRUE(failures[p].empty()) << failures[p];
    ASSERT_EQ(acks[p].acks_size(), kAddressShare);
    for (const ::store::RegisterDiskAck& ack : acks[p].acks()) {
      ASSERT_TRUE(ack.success()) << ack.disk_uuid() << ": " << ack.reason();
      ids.insert(ack.disk_id());
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kPeers * kAddressShare));
  ExpectLivenessKept(kLongestWaitUnderRegistrations);
}

TEST_F(LivenessUnderLoadTest, BatchesOfMillionsOfEntriesDelayNoHeartbeat) {
  Settle();
  const int call_ms = static_cast<int>(std::chrono::milliseconds(kStepDeadline).count());
  auto empty_entries = [](int entries) {
    ::store::BatchHeartbeatRequest batch;
    batch.mutable_req()->Reserve(entries);
    for (int i = 0; i < entries; ++i) batch.add_req();
    return batch;
  };
  // Four peers, each with batches of 200,000 empty entries (0.4 MB, about
  // 15 MB once parsed), each on a connection of its own: the calls fail with
  // the reason, rather than answering each entry.
  constexpr int kPeers = 4;
  std::vector<std::string> failures(kPeers);
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      StorageNodeClient client(leader_->address(), call_ms, rpc::CONNECTION_TYPE_POOLED);
      const ::store::BatchHeartbeatRequest batch = empty_entries(200000);
      for (int round = 0; round < 5; ++round) {
        ::store::BatchHeartbeatAck ack;
        std::string failure;
        if (client.Heartbeat(batch, &ack, &failure) ||
            failure.find("the batch carries 200000 entries, more than the 4096") == std::string::npos) {
          failures[p] = "round " + std::to_string(round) + ": " + failure;
          return;
        }
      }
    });
  }
  for (auto& t : peers) t.join();
  for (const std::string& failure : failures) EXPECT_TRUE(failure.empty()) << failure;
  // 31 million empty entries, 62 MiB: 2.3 GB once parsed, refused unparsed.
  StorageNodeClient client(leader_->address(), call_ms);
  ::store::BatchHeartbeatAck ack;
  std::string failure;
  EXPECT_FALSE(client.Heartbeat(empty_entries(31 << 20), &ack, &failure));
  EXPECT_NE(failure.find("once parsed"), std::string::npos) << failure;
  ExpectLivenessKept();
}

}  // namespace
}  // namespace dovex::orvo::testing
