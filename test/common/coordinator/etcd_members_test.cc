// A member of a three-member etcd that stops serving while a client uses it,
// the other two keeping their quorum: whatever the way it stops, the
// client's calls, its watch and observation streams and its lease's
// keep-alive go on on another member, each within its own bounds, while the
// member stays as it is (its connections open, gRPC's keep-alive never
// finding them broken).
//
// The client reaches each member through a relay, so that the test knows
// which member it uses and can hold that member's traffic; the members reach
// each other through relays too, so that the test can cut one off from its
// peers while it answers its clients.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "etcd_cluster.h"
#include "event_sink.h"
#include "leader_observer.h"
#include "lease_results.h"
#include "log_test_support.h"
#include "tcp_relay.h"

namespace dovex::orvo::common::coordinator {
namespace {

using testing::EtcdCluster;
using testing::Observer;
using testing::ResultLog;
using testing::TcpRelay;
using Clock = std::chrono::steady_clock;

constexpr size_t kMembers = 3;
constexpr auto kStopWait = std::chrono::seconds(60);
constexpr char kWatchedKey[] = "/members/k";
constexpr char kObservedElection[] = "/members/e";
// Members that wait 10 s for their raft leader before they start an election
// of their own: one cut off goes on believing it has a leader, and etcd's own
// request time-out (5 s and two of these) outlasts the client's whole call
// (15 s).
const std::vector<std::string> kPatientMembers = {"--heartbeat-interval=1000", "--election-timeout=10000"};

// Waits until `done` holds, or kStopWait has passed.
bool Await(const std::function<bool()>& done) {
  const auto end = Clock::now() + kStopWait;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A cluster whose members reach each other through relays, and a client that
// reaches each member through a relay of its own.
class RelayedCluster {
 public:
  explicit RelayedCluster(const std::vector<std::string>& flags)
      : etcd_(kMembers, EtcdCluster::Options{{0, 0, flags}, true}) {}

  bool Start(std::string* failure) {
    if (!StartRelays(failure)) return false;
    client_ = Builder("etcd", endpoints_).NewClient();
    if (client_ == nullptr) *failure = "no client";
    return client_ != nullptr;
  }

  // Relays and the etcd cluster only: the client is built by the test.
  bool StartRelays(std::string* failure) {
    if (!etcd_.Start()) {
      *failure = etcd_.Report();
      return false;
    }
    for (size_t i = 0; i < kMembers; ++i) {
      relays_.push_back(std::make_unique<TcpRelay>(etcd_.member(i).client_port()));
      if (!relays_.back()->ok()) {
        *failure = "no relay";
        return false;
      }
      endpoints_ += (i > 0 ? "," : "") + relays_.back()->endpoint();
    }
    return true;
  }

  EtcdCluster& etcd() { return etcd_; }
  TcpRelay& relay(size_t index) { return *relays_[index]; }
  const std::string& endpoints() const { return endpoints_; }
  // Every member answers its clients `late` after it answered.
  void AnswerLate(std::chrono::milliseconds late) {
    for (auto& relay : relays_) relay->Delay(std::chrono::milliseconds(0), late);
  }
  // The requests the relays passed on, every member's.
  size_t Requests() const {
    size_t requests = 0;
    for (const auto& relay : relays_) requests += relay->requests();
    return requests;
  }
  const std::shared_ptr<Client>& client() { return client_; }
  // A client of member `index` alone, without a relay.
  std::shared_ptr<Client> DirectClient(size_t index) {
    return Builder("etcd", etcd_.member(index).endpoint()).NewClient();
  }

  // The member whose relay carries the client's connections: the one it
  // uses. -1 when none or several do.
  int MemberInUse() {
    int in_use = -1;
    for (size_t i = 0; i < kMembers; ++i) {
      if (relays_[i]->connections() == 0) continue;
      if (in_use >= 0) return -1;
      in_use = static_cast<int>(i);
    }
    return in_use;
  }

  // After a first call, the member the client uses, made a follower if it
  // was etcd's raft leader (the others then keep their leader, whatever
  // their election time-out); -1 when none could be told.
  int FollowerInUse() {
    if (!client_->kv()->Put(kWatchedKey, "before").Get().error.Ok()) return -1;
    const int in_use = MemberInUse();
    if (in_use < 0) return -1;
    if (etcd_.RaftLeader() == in_use && !etcd_.MoveLeader(static_cast<size_t>(in_use + 1) % kMembers)) return -1;
    return in_use;
  }

  // Ends every hold and cut, so that nothing waits on them at the end.
  ~RelayedCluster() {
    for (auto& relay : relays_) relay->Release();
    etcd_.Reconnect();
  }

 private:
  EtcdCluster etcd_;
  std::vector<std::unique_ptr<TcpRelay>> relays_;
  std::string endpoints_;
  std::shared_ptr<Client> client_;
};

// A way a member stops serving its clients.
struct StopWay {
  const char* name;
  std::vector<std::string> member_flags;
  // The client's lease, watch and observation are set up before the member
  // stops (else after: the client then starts on the stopped member).
  bool set_up_first;
  // Stops member `index`; false when it could not.
  std::function<bool(RelayedCluster&, size_t index)> stop;
};

const StopWay kStopWays[] = {
    // As a member on a stalled disk: nothing is answered, and its transport
    // still answers gRPC's pings, so no connection is ever found broken.
    {"hangs, its pings answered", {}, true,
     [](RelayedCluster& cluster, size_t index) {
       return cluster.relay(index).HoldAtNextRequest(kStopWait, TcpRelay::Pings::kAnswered);
     }},
    // Its raft traffic dropped both ways; it answers its clients from its own
    // copy and goes on believing it has a leader.
    {"cut off from its peers", kPatientMembers, true,
     [](RelayedCluster& cluster, size_t index) {
       cluster.etcd().CutOff(index);
       return true;
     }},
    // Cut off long enough to have given its leader up, before the client
    // starts on it: what needs the leader waits there.
    {"cut off from its peers, without a leader", {}, false,
     [](RelayedCluster& cluster, size_t index) {
       cluster.etcd().CutOff(index);
       return Await([&] { return cluster.etcd().SaysNoLeader(index); });
     }},
};

TEST(EtcdMembersTest, WhateverWayTheMemberInUseStopsServingTheClientGoesOnOnAnother) {
  for (const StopWay& way : kStopWays) {
    SCOPED_TRACE(way.name);
    testing::EventSink events;  // outlives the client's watch
    RelayedCluster cluster(way.member_flags);
    std::string failure;
    ASSERT_TRUE(cluster.Start(&failure)) << failure;
    const std::shared_ptr<Client>& client = cluster.client();
    const int in_use = cluster.FollowerInUse();
    ASSERT_GE(in_use, 0);
    const size_t stopped = static_cast<size_t>(in_use);
    // Another client leads the election the client observes.
    auto leader_client = cluster.DirectClient((stopped + 1) % kMembers);
    const LeaseGrantResult leader_lease = leader_client->Grant(600).Get();
    ASSERT_TRUE(leader_lease.error.Ok()) << leader_lease.error;
    auto leading = leader_client->NewElection(kObservedElection, leader_lease.id);
    const CampaignResult won = leading->Campaign("first").Get();
    ASSERT_TRUE(won.error.Ok()) << won.error;

    auto renewals = std::make_shared<ResultLog>();
    auto observer = std::make_shared<Observer>();
    std::shared_ptr<Election> observed;
    const auto set_up = [&] {
      const LeaseGrantResult lease = client->Grant(6).Get();
      ASSERT_TRUE(lease.error.Ok()) << lease.error;
      ASSERT_TRUE(client->KeepAlive(lease.id, renewals->Receiver()).Ok());
      ASSERT_GT(client->watcher()->Watch(kWatchedKey, events.Callback(), {}), 0);
      observed = client->NewElection(kObservedElection, lease.id);
      ASSERT_TRUE(observed->Observe(kObservedElection, observer->Receiver()).Ok());
      ASSERT_TRUE(observer->WaitForValue("first"));
    };
    if (way.set_up_first) {
      set_up();
      ASSERT_TRUE(renewals->WaitForRenewals(1));
    }
    const Clock::time_point stopped_at = Clock::now();
    ASSERT_TRUE(way.stop(cluster, stopped));
    if (!way.set_up_first) set_up();

    // A call sent to it is answered by another member.
    const PutResult put = client->kv()->Put(kWatchedKey, "after").Get();
    EXPECT_TRUE(put.error.Ok()) << put.error;
    // The watch goes on on another member and delivers the change.
    const auto delivered = [&] {
      for (const auto& event : events.WaitFor(0)) {
        if (event.kv.value.string() == "after") return true;
      }
      return false;
    };
    EXPECT_TRUE(Await(delivered));
    // The observation sees the leader's next value.
    ASSERT_TRUE(leading->Proclaim(won.leader, "second").Get().error.Ok());
    EXPECT_TRUE(observer->WaitForValue("second"));
    // The lease is renewed by another member and lives on.
    EXPECT_TRUE(renewals->WaitForRenewalSentFrom(stopped_at + std::chrono::seconds(1)));
    EXPECT_EQ(ResultLog::Ends(renewals->results()), 0);
    // The member stayed stopped meanwhile: what moved did not wait for its
    // connections to break.
    EXPECT_GT(cluster.relay(stopped).connections(), 0u);
  }
}

// A client whose only traffic is its lease's keep-alive: when the member it
// renews at hangs (its transport alive), the lease goes on on another member.
TEST(EtcdMembersTest, ALeaseWhoseMemberHangsIsRenewedByAnother) {
  RelayedCluster cluster({});
  std::string failure;
  ASSERT_TRUE(cluster.Start(&failure)) << failure;
  const std::shared_ptr<Client>& client = cluster.client();
  const LeaseGrantResult lease = client->Grant(6).Get();
  ASSERT_TRUE(lease.error.Ok()) << lease.error;
  auto renewals = std::make_shared<ResultLog>();
  ASSERT_TRUE(client->KeepAlive(lease.id, renewals->Receiver()).Ok());
  ASSERT_TRUE(renewals->WaitForRenewals(1));
  const int in_use = cluster.MemberInUse();
  ASSERT_GE(in_use, 0);

  const Clock::time_point hung_at = Clock::now();
  ASSERT_TRUE(cluster.relay(static_cast<size_t>(in_use)).HoldAtNextRequest(kStopWait, TcpRelay::Pings::kAnswered));
  EXPECT_TRUE(renewals->WaitForRenewalSentFrom(hung_at + std::chrono::seconds(1)));
  EXPECT_EQ(ResultLog::Ends(renewals->results()), 0);
}

// A member that goes on serving, but passed a write to a raft leader that
// never got it and then handed its leadership over: the write is sent again
// in the new term, rather than waiting for etcd's own request time-out.
TEST(EtcdMembersTest, AWriteLostWithTheRaftLeadersTermIsSentAgainInTheNext) {
  RelayedCluster cluster(kPatientMembers);
  std::string failure;
  ASSERT_TRUE(cluster.Start(&failure)) << failure;
  const std::shared_ptr<Client>& client = cluster.client();
  const int in_use = cluster.FollowerInUse();
  ASSERT_GE(in_use, 0);
  const size_t follower = static_cast<size_t>(in_use);
  const int leader = cluster.etcd().RaftLeader();
  ASSERT_GE(leader, 0);
  const size_t next_leader = 3 - follower - static_cast<size_t>(leader);
  // What the follower passes to the leader is lost from now on.
  cluster.etcd().CutLink(follower, static_cast<size_t>(leader));

  // The write reaches the follower, which passes it on; then the leadership
  // moves to the member the follower still hears.
  const size_t requests = cluster.relay(follower).requests();
  auto put = std::async(std::launch::async, [&] { return client->kv()->Put(kWatchedKey, "after").Get(); });
  ASSERT_TRUE(Await([&] { return cluster.relay(follower).requests() > requests; }));
  ASSERT_TRUE(cluster.etcd().MoveLeader(next_leader));

  const PutResult written = put.get();
  EXPECT_TRUE(written.error.Ok()) << written.error;
  EXPECT_EQ(client->kv()->Get(kWatchedKey).Get().kvs.at(0).value.string(), "after");
}

// Members that all answer late (links across zones, reads that wait on a busy
// apply loop) serve: no member answers where another does not, so the
// client's calls, its watch and its observation stay where they are, and
// each costs its round trips.
TEST(EtcdMembersTest, MembersThatAllAnswerLateKeepTheClientWhereItIs) {
  // What a move between members logs.
  constexpr char kMoved[] = "; etcd calls go to member";
  // Requests of the client's own (its probes among them) that pass while
  // nothing else is asked: a member left for silence is left within the
  // first few.
  constexpr size_t kQuietRequests = 8;
  for (const auto late : {std::chrono::milliseconds(500), std::chrono::milliseconds(700)}) {
    SCOPED_TRACE(std::to_string(late.count()) + " ms late");
    testing::LogCapture log;
    testing::EventSink events;  // outlives the client's watch
    RelayedCluster cluster({});
    std::string failure;
    ASSERT_TRUE(cluster.Start(&failure)) << failure;
    const std::shared_ptr<Client>& client = cluster.client();
    ASSERT_TRUE(client->kv()->Put(kWatchedKey, "before").Get().error.Ok());
    auto leader_client = cluster.DirectClient(0);
    const LeaseGrantResult leader_lease = leader_client->Grant(600).Get();
    ASSERT_TRUE(leader_lease.error.Ok()) << leader_lease.error;
    auto leading = leader_client->NewElection(kObservedElection, leader_lease.id);
    const CampaignResult won = leading->Campaign("first").Get();
    ASSERT_TRUE(won.error.Ok()) << won.error;
    ASSERT_GT(client->watcher()->Watch(kWatchedKey, events.Callback(), {}), 0);
    auto observer = std::make_shared<Observer>();
    auto observed = client->NewElection(kObservedElection, 0);
    ASSERT_TRUE(observed->Observe(kObservedElection, observer->Receiver()).Ok());
    ASSERT_TRUE(observer->WaitForValue("first"));

    cluster.AnswerLate(late);
    const size_t asked = cluster.Requests();
    ASSERT_TRUE(Await([&] { return cluster.Requests() >= asked + kQuietRequests; }));
    const PutResult put = client->kv()->Put(kWatchedKey, "late").Get();
    EXPECT_TRUE(put.error.Ok()) << put.error;
    EXPECT_TRUE(Await([&] {
      for (const auto& event : events.WaitFor(0)) {
        if (event.kv.value.string() == "late") return true;
      }
      return false;
    }));
    ASSERT_TRUE(leading->Proclaim(won.leader, "second").Get().error.Ok());
    EXPECT_TRUE(observer->WaitForValue("second"));
    EXPECT_EQ(log.LastFrom(kMoved), "");
  }
}

// A client built on members that answer late from the start: each
// connection it opens waits for the member's late answer, and the client
// settles its authentication and serves.
TEST(EtcdMembersTest, AClientStartsOnMembersThatAnswerLate) {
  RelayedCluster cluster({});
  std::string failure;
  ASSERT_TRUE(cluster.StartRelays(&failure)) << failure;
  cluster.AnswerLate(std::chrono::milliseconds(700));
  auto client = Builder("etcd", cluster.endpoints()).NewClient();
  ASSERT_NE(client, nullptr);
  const PutResult put = client->kv()->Put(kWatchedKey, "late").Get();
  EXPECT_TRUE(put.error.Ok()) << put.error;
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
