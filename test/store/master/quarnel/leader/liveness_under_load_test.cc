// Liveness under outside load, with a real master on a real etcd: storage
// nodes heartbeat as real ones do (each waiting for its answer) while
// operators loop a console dump that takes seconds in all, while outside
// callers keep the master's bound of outside work full, and while peers
// register tens of thousands of vdisks. No heartbeat is refused, none is
// answered later than its disks' heartbeat time-out, and no disk is declared
// down.
//
// The bound is the master's own: a heartbeat that waits longer than the
// disks' time-out lets them go down, whatever the machine. How long the
// heartbeats wait below it is a figure of the machine, which the storm mode
// of the disk benchmark measures. The time-out, 10 s (50 beat periods), is
// far above what a heartbeat waits on a crowded machine (2.9 s at most under
// these dumps at five times the cores in load), and the nodes wait longer
// than that for an answer, so that a late one is seen as late rather than as
// a failed call.
//
// The work is sized to end well within the program's time-out on a machine
// loaded at ten times its cores: at five times, a test takes 20 to 60 s.
#include <chrono>
#include <cstdint>
#include <iostream>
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
constexpr auto kHeartbeatTimeout = std::chrono::seconds(10);  // qn_default_hb_msec
constexpr auto kStepDeadline = std::chrono::seconds(120);  // for any one step under load
constexpr int kCallMs = 120000;                              // for any one call under load
constexpr int kBatchBound = 4096;  // the entries one storage node's batch may carry
constexpr int kAddressShare = 1024;  // the unattached vdisks one address may hold
constexpr char kLongTask[] = "update pool: a task ran ";  // its line, past a second on a core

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
    options.config_lines = {"qn_default_hb_msec=" +
                            std::to_string(std::chrono::milliseconds(kHeartbeatTimeout).count())};
    // Its lease is not what is tested: a loaded machine must not depose it.
    options.lease_ttl = 10;
    options.log_severity = "info";  // a debug line per PG would be most of the load
    options.binary = QUARNEL_BINARY;
    // Its log is not flushed per line at info: it serves when it answers.
    leader_ = std::make_unique<MasterProcess>(options);
    ASSERT_TRUE(leader_->Start());
    ASSERT_TRUE(leader_->WaitUntilServing(kStepDeadline)) << leader_->Output();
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
    beating.timeout_ms = 2 * static_cast<int>(std::chrono::milliseconds(kHeartbeatTimeout).count());
    nodes_ = std::make_unique<BeatingNodes>(leader_->address(), std::move(batches), beating);
    ASSERT_TRUE(nodes_->Boot(&failure)) << failure;
    nodes_->Start();
  }

  // Once the master has ended, its log all written: no task of its update
  // thread ran for seconds on its core (its own CPU time, whatever else the
  // machine ran), which would have held every heartbeat behind it.
  void TearDown() override {
    if (nodes_ != nullptr) nodes_->Stop();
    if (leader_ != nullptr) {
      std::string failure;
      EXPECT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
      const std::string output = leader_->Output();
      for (size_t at = output.find(kLongTask); at != std::string::npos;
           at = output.find(kLongTask, at + 1)) {
        ADD_FAILURE() << output.substr(at, output.find('\n', at) - at);
      }
    }
  }

  // Beats until every node has had a few answers, so that the load runs
  // against nodes in their stride.
  void Settle() {
    EXPECT_TRUE(nodes_->AwaitBeats(5 * kNodes, kStepDeadline));
    nodes_->TakeWindow();
  }

  // What the nodes saw under the load: nothing refused, no answer later than
  // the heartbeat time-out, no disk declared down (its next heartbeat would
  // have been refused, and the disk would not be up now).
  void ExpectLivenessKept() {
    const BeatWindow seen = nodes_->TakeWindow();
    std::cout << "heartbeats p50 " << seen.Quantile(0.5) << " ms, p99 " << seen.Quantile(0.99)
              << " ms, longest " << seen.max_ms() << " ms" << std::endl;
    ASSERT_GT(seen.sent, 0u);
    EXPECT_EQ(seen.refused(), 0u) << seen.ReasonText();
    EXPECT_LT(seen.max_ms(), std::chrono::milliseconds(kHeartbeatTimeout).count())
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
  // 12 vdisks x 4,096 / 3 shards: 16,384 PGs, whose JSON dump is some
  // 7 MB, and takes the update thread seconds in all on a crowded machine.
  ASSERT_EQ(leader_->Console({"config", "set", "--qn_pool_default_pg_cnt_per_vdisk=4096"}),
            "set success\n");
  ASSERT_EQ(leader_->Console({"pool", "create", "--name=big", "--SLA_type=LevelCapacity"}, kCallMs),
            "add pool success");
  Settle();

  // Two operators, two dumps each, one after the other.
  std::vector<std::thread> operators;
  std::vector<std::string> heads(4);  // the answers' first bytes
  for (int op = 0; op < 2; ++op) {
    operators.emplace_back([&, op] {
      for (int round = 0; round < 2; ++round) {
        heads[op * 2 + round] =
            leader_->Console({"pg", "dump", "--pool_name=big", "--format=json"}, kCallMs)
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
  ASSERT_TRUE(leader_->ClusterInfo(&wwn));
  auto batch_of = [&](const std::string& prefix, int entries) {
    ::store::BatchRegisterDiskRequest batch;
    for (int i = 0; i < entries; ++i) {
      *batch.add_reqs() = StorageNodeClient::Registration(
          prefix + std::to_string(i), 0, wwn, "host-" + std::to_string(i / 64));
    }
    return batch;
  };

  // 30,000 new vdisks in one batch, the right WWN: refused whole, every entry
  // with the reason, and not one registered (the next id handed out is the
  // one after the cluster's own disks).
  StorageNodeClient peer(leader_->address(), kCallMs);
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
                    &failures[p], kCallMs) &&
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
  ExpectLivenessKept();
}

TEST_F(LivenessUnderLoadTest, BatchesOfMillionsOfEntriesDelayNoHeartbeat) {
  Settle();
  auto empty_entries = [](int entries) {
    ::store::BatchHeartbeatRequest batch;
    batch.mutable_req()->Reserve(entries);
    for (int i = 0; i < entries; ++i) batch.add_req();
    return batch;
  };
  // Four peers, each with two batches of 200,000 empty entries (0.4 MB,
  // about 15 MB once parsed), each on a connection of its own: the calls fail
  // with the reason, rather than answering each entry.
  constexpr int kPeers = 4;
  std::vector<std::string> failures(kPeers);
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      StorageNodeClient client(leader_->address(), kCallMs, rpc::CONNECTION_TYPE_POOLED);
      const ::store::BatchHeartbeatRequest batch = empty_entries(200000);
      for (int round = 0; round < 2; ++round) {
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
  // Two million empty entries, 4 MiB: some 160 MB once parsed, more than a
  // peer may hold, refused unparsed (parsed, the batch would be refused for
  // its entries, with another reason).
  StorageNodeClient client(leader_->address(), kCallMs);
  ::store::BatchHeartbeatAck ack;
  std::string failure;
  EXPECT_FALSE(client.Heartbeat(empty_entries(2 << 20), &ack, &failure));
  EXPECT_NE(failure.find("once parsed"), std::string::npos) << failure;
  ExpectLivenessKept();
}

}  // namespace
}  // namespace dovex::orvo::testing
