// A leader on a three-member etcd whose member it talks to stops serving
// while the other two keep a quorum, whatever the way: stopped (SIGSTOP: its
// connections stay open and it answers nothing), hung with its transport
// still answering gRPC's pings (no connection ever breaks), or cut off from
// its peers while it answers its clients from its own copy. The leader goes
// on another member and keeps leading, through a renewal of its lease that
// the member took just as it stopped, and a console change sent meanwhile is
// answered by what the store then holds, while storage nodes' heartbeats go
// on being answered.
//
// The master reaches each member through a relay, so that the test knows
// which member it uses (the relay that carries its connections), can stop
// that member right as a request reaches it, and sees whether the master
// gave its connection to it up. The members reach each other through relays
// too, so that one can be cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beating_nodes.h"
#include "booted_cluster.h"
#include "common/coordinator/client.h"
#include "etcd_cluster.h"
#include "master_process.h"
#include "occurrences.h"
#include "storage_node_client.h"
#include "tcp_relay.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using std::chrono::seconds;

constexpr int kMembers = 3;
constexpr int kHosts = 2;
constexpr int kDisksPerHost = 2;
constexpr auto kBeatPeriod = std::chrono::milliseconds(500);
constexpr auto kDeadline = seconds(60);
// The lease's renewal found unanswered, and a renewal answered since.
constexpr char kRenewalLost[] = "no response for more than 2 second, retry.";
constexpr char kRenewed[] = "read success.";
// Members that wait 10 s for their raft leader before they elect another: a
// member cut off goes on believing it has one, and etcd's own request
// time-out (5 s and two of these) outlasts the leader's lease.
const std::vector<std::string> kPatientMembers = {"--heartbeat-interval=1000", "--election-timeout=10000"};

// A leader and heartbeating storage nodes on a three-member etcd reached
// through relays.
class LeaderOnThreeMembers {
 public:
  explicit LeaderOnThreeMembers(const std::vector<std::string>& member_flags)
      : etcd_(kMembers, EtcdCluster::Options{{0, 0, member_flags}, true}) {}

  ~LeaderOnThreeMembers() {
    if (nodes_ != nullptr) nodes_->Stop();
    for (int i = 0; i < kMembers; ++i) {
      relays_[i]->Release();
      if (etcd_.member(i).running()) etcd_.member(i).Continue();
    }
    etcd_.Reconnect();
    if (leader_ != nullptr) {
      std::string failure;
      EXPECT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
    }
  }

  bool Start(std::string* failure) {
    if (!etcd_.Start()) {
      *failure = etcd_.Report();
      return false;
    }
    std::string endpoints;
    for (int i = 0; i < kMembers; ++i) {
      relays_.push_back(std::make_unique<TcpRelay>(etcd_.member(i).client_port()));
      if (!relays_.back()->ok()) return false;
      endpoints += (i > 0 ? "," : "") + relays_.back()->endpoint();
    }
    MasterProcess::Options options;
    options.etcd_endpoint = endpoints;
    leader_ = TestLeader::Start(QUARNEL_BINARY, options, failure);
    if (leader_ == nullptr || !BuildBootedCluster(*leader_, kHosts, kDisksPerHost, failure)) return false;
    std::vector<::store::BatchHeartbeatRequest> batches(kHosts);
    for (uint32_t disk = 1; disk <= kHosts * kDisksPerHost; ++disk) {
      *batches[(disk - 1) / kDisksPerHost].add_req() = StorageNodeClient::Beat(disk, 0, 0);
    }
    BeatingNodes::Options beating;
    beating.period = kBeatPeriod;
    nodes_ = std::make_unique<BeatingNodes>(leader_->address(), std::move(batches), beating);
    if (!nodes_->Boot(failure)) return false;
    nodes_->Start();
    if (!nodes_->AwaitBeats(2 * kHosts, kDeadline)) {
      *failure = "no beats";
      return false;
    }
    nodes_->TakeWindow();
    return true;
  }

  EtcdCluster& etcd() { return etcd_; }
  TcpRelay& relay(int index) { return *relays_[index]; }
  MasterProcess& leader() { return *leader_; }
  BeatingNodes& nodes() { return *nodes_; }

  // The member whose relay carries the leader's connections: the one it
  // talks to.
  int MemberInUse() const {
    for (int i = 0; i < kMembers; ++i) {
      if (relays_[i]->connections() > 0) return i;
    }
    return -1;
  }

  // A host added under the root by the console: "Success" once stored.
  std::string AddHost(const std::string& name) {
    return leader_->Console({"host", "add", "--name=" + name, "--ctype=Disk", "--ptype=Root",
                             "--pid=1", "--addr=127.0.0.1:9101"},
                            120000);
  }

  // The stored topology names `name`, as a member that serves reads it.
  bool Stored(const std::string& name, int member) {
    auto client = common::coordinator::Builder("etcd", etcd_.member(member).endpoint()).NewClient();
    if (client == nullptr) return false;
    const auto read = client->kv()->Get("/qn/topoinfo").Get();
    return read.error.Ok() && !read.kvs.empty() &&
           read.kvs.front().value.string().find(name) != std::string::npos;
  }

 private:
  EtcdCluster etcd_;
  std::vector<std::unique_ptr<TcpRelay>> relays_;
  std::unique_ptr<MasterProcess> leader_;
  std::unique_ptr<BeatingNodes> nodes_;
};

// A way the member in use stops serving, from the next request that reaches
// it.
struct StopWay {
  const char* name;
  std::vector<std::string> member_flags;
  std::function<bool(LeaderOnThreeMembers&, int member)> stop;
};

const StopWay kStopWays[] = {
    {"stopped", {},
     [](LeaderOnThreeMembers& cluster, int member) {
       if (!cluster.relay(member).HoldAtNextRequest(kDeadline)) return false;
       const bool paused = cluster.etcd().member(member).Pause();
       cluster.relay(member).Release();
       return paused;
     }},
    {"hung, its transport answering pings", {},
     [](LeaderOnThreeMembers& cluster, int member) {
       return cluster.relay(member).HoldAtNextRequest(kDeadline, TcpRelay::Pings::kAnswered);
     }},
    {"cut off from its peers", kPatientMembers,
     [](LeaderOnThreeMembers& cluster, int member) {
       if (!cluster.relay(member).HoldAtNextRequest(kDeadline)) return false;
       cluster.etcd().CutOff(static_cast<size_t>(member));
       cluster.relay(member).Release();
       return true;
     }},
};

TEST(QuarnelHungEtcdMemberTest, WhateverWayItsMemberStopsServingTheLeaderGoesOnAnotherAndLeads) {
  if (!MasterProcess::NamespacesAvailable()) {
    GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
  }
  for (const StopWay& way : kStopWays) {
    SCOPED_TRACE(way.name);
    LeaderOnThreeMembers cluster(way.member_flags);
    std::string failure;
    ASSERT_TRUE(cluster.Start(&failure)) << failure;
    const int stopped = cluster.MemberInUse();
    ASSERT_GE(stopped, 0) << "no relay carries the leader's connections";
    // A follower stops: the other two keep their raft leader.
    if (cluster.etcd().RaftLeader() == stopped) {
      ASSERT_TRUE(cluster.etcd().MoveLeader(static_cast<size_t>(stopped + 1) % kMembers));
    }
    // It stops just as the lease's next renewal reaches it.
    ASSERT_TRUE(way.stop(cluster, stopped)) << cluster.etcd().Report();

    // A change sent meanwhile is answered by what the store holds: another
    // member took it, and the master did not wait for its connection to the
    // stopped member to break (gRPC's keep-alive gives a silent connection
    // up some 4 s after its last answer) to send it there.
    MasterProcess& leader = cluster.leader();
    EXPECT_EQ(cluster.AddHost("in-stop"), "Success") << leader.Output();
    EXPECT_GT(cluster.relay(stopped).connections(), 0u) << "the change waited for the connection to break";
    EXPECT_TRUE(cluster.Stored("in-stop", (stopped + 1) % kMembers));

    // The renewal lost at the stop, then one answered by another member.
    ASSERT_TRUE(leader.WaitForOutput(kRenewalLost, kDeadline)) << leader.Output();
    const size_t renewed = Occurrences(leader.Output(), kRenewed);
    ASSERT_GT(leader.AwaitOccurrences(kRenewed, renewed + 1, kDeadline), renewed) << leader.Output();

    // Still the leader, with the member still stopped: it serves, changes
    // land, and no heartbeat failed meanwhile.
    int status = 0;
    EXPECT_FALSE(leader.WaitExit(std::chrono::milliseconds(0), &status)) << leader.Output();
    EXPECT_TRUE(leader.WaitUntilServing(kDeadline)) << leader.Output();
    EXPECT_EQ(cluster.AddHost("after-stop"), "Success") << leader.Output();
    EXPECT_EQ(leader.Output().find("fence refused"), std::string::npos) << leader.Output();
    const BeatWindow seen = cluster.nodes().TakeWindow();
    EXPECT_GT(seen.sent, 0u);
    EXPECT_EQ(seen.refused(), 0u) << seen.ReasonText();
    EXPECT_TRUE(cluster.etcd().member(stopped).running());
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
