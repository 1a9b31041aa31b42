// Leader election and cluster identity against a real etcd. Every instance
// here has a coordination client of its own, as a separate master would.
#include "store/master/quarnel/election/quarnel_election.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/logger.h"
#include "common/master_list.h"
#include "etcd_server.h"
#include "log_test_support.h"
#include "store/master/common/fenced_client.h"
#include "store/master/common/leader_fence.h"
#include "sync_test_support.h"
#include "tcp_relay.h"

namespace dovex::orvo::store::qn {
namespace {

namespace coord = common::coordinator;
using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::PollUntil;

// A standby of the test: its end is a failure, and its election runs on a
// thread of its own from Campaign on.
class Standby {
 public:
  explicit Standby(LeaderFence* fence = nullptr)
      : election_(std::make_unique<QuarnelElection>(
            [](const char* reason) { ADD_FAILURE() << "standby ended: " << reason; }, fence)) {}
  ~Standby() {
    if (thread_ != nullptr && thread_->joinable()) thread_->join();
  }
  QuarnelElection* operator->() { return election_.get(); }

  void Campaign() {
    thread_ = std::make_unique<std::thread>([this] {
      led_ = election_->QuarnelLeaderElection();
      ended_.Set();
    });
  }
  // Whether its election led, once it returned. One that never returns (it
  // can campaign no more) is left running and fails the test.
  bool Led() {
    if (!ended_.Wait(std::chrono::seconds(60))) {
      thread_.release()->detach();
      election_.release();
      ADD_FAILURE() << "the standby never led";
      return false;
    }
    thread_->join();
    return led_;
  }
  bool ended() { return ended_.IsSet(); }

 private:
  std::unique_ptr<QuarnelElection> election_;
  std::unique_ptr<std::thread> thread_;
  std::atomic<bool> led_{false};
  dovex::orvo::testing::Latch ended_;
};

class QuarnelElectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.Start());
    store_ = NewClient();
    ASSERT_NE(store_, nullptr);
    Logger::SetCoreSeverityLvl(logger::trace);
  }

  std::shared_ptr<coord::Client> NewClient() {
    return coord::Builder("etcd", etcd_.endpoint()).NewClient();
  }
  std::string Stored(const std::string& key) {
    coord::RangeResult r = store_->kv()->Get(key).Get();
    EXPECT_TRUE(r.error.Ok()) << r.error;
    return r.kvs.empty() ? "<absent>" : r.kvs.front().value.string();
  }
  void Store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->kv()->Put(key, value).Get().error.Ok());
  }
  // The key a campaign on `lease` holds.
  static std::string CampaignKey(int64_t lease) {
    return coord::etcd::CampaignKey(QuarnelElection::kElectionName, lease);
  }
  // Makes `leader` lead, as 127.0.0.1:9001 with a 60 s lease.
  void Lead(QuarnelElection& leader) {
    ASSERT_TRUE(leader.Init(NewClient(), 60, "127.0.0.1:9001"));
    ASSERT_TRUE(leader.QuarnelLeaderElection());
  }
  bool Logged(const std::string& text) {
    for (const auto& r : capture_.Records()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  EtcdServer etcd_;
  std::shared_ptr<coord::Client> store_;
  dovex::orvo::testing::LogCapture capture_;
};

TEST_F(QuarnelElectionTest, FirstStartsTogetherAgreeOnOneWwn) {
  constexpr int kInstances = 4;
  std::vector<std::shared_ptr<coord::Client>> clients;
  std::vector<std::unique_ptr<QuarnelElection>> elections;
  for (int i = 0; i < kInstances; ++i) {
    clients.push_back(NewClient());
    elections.push_back(std::make_unique<QuarnelElection>());
  }
  std::vector<std::thread> starts;
  bool ok[kInstances] = {};
  for (int i = 0; i < kInstances; ++i) {
    starts.emplace_back([&, i] {
      ok[i] = elections[i]->Init(clients[i], 10, "127.0.0.1:" + std::to_string(9000 + i));
    });
  }
  for (auto& start : starts) start.join();

  const std::string wwn = Stored("/qn/qn_wwn");
  EXPECT_TRUE(std::regex_match(
      wwn, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << wwn;
  EXPECT_EQ(Stored("/qn/qn_version"), "0");
  for (int i = 0; i < kInstances; ++i) {
    EXPECT_TRUE(ok[i]) << i;
    EXPECT_EQ(elections[i]->wwn(), wwn) << i;
    EXPECT_EQ(elections[i]->version(), 0u) << i;
  }
}

TEST_F(QuarnelElectionTest, EachWinCountsOneMoreAndAnOrderlyQuitEndsNothing) {
  // A stored WWN is used as it is, whatever its form (a name).
  Store("/qn/qn_wwn", "not-a-uuid");
  Store("/qn/qn_version", "41");
  auto first = std::make_unique<QuarnelElection>();
  ASSERT_TRUE(first->Init(NewClient(), 10, "127.0.0.1:9001"));
  EXPECT_EQ(first->wwn(), "not-a-uuid");
  EXPECT_EQ(first->version(), 41u);
  ASSERT_TRUE(first->QuarnelLeaderElection());
  EXPECT_TRUE(first->is_leader());
  EXPECT_EQ(first->version(), 42u);
  EXPECT_EQ(Stored("/qn/qn_version"), "42");
  EXPECT_EQ(Stored("/qn/member/127.0.0.1:9001"), "127.0.0.1:9001");
  EXPECT_EQ(first->GetQuarnelLeader(), "127.0.0.1:9001");

  // The next instance waits in its campaign until the first one quits.
  QuarnelElection second;
  ASSERT_TRUE(second.Init(NewClient(), 10, "127.0.0.1:9002"));
  bool second_leads = false;
  std::thread campaign([&] { second_leads = second.QuarnelLeaderElection(); });
  ASSERT_TRUE(PollUntil([&] { return Logged("127.0.0.1:9002 is NOT leader."); }));
  EXPECT_FALSE(second.is_leader());

  // Resigning hands over; closing the lease on purpose raises no SIGTERM
  // (which would end this test), also when the first instance then observes
  // the second one leading.
  EXPECT_EQ(first->QuarnelLeaderQuit(), 0);
  campaign.join();
  EXPECT_TRUE(second_leads);
  EXPECT_EQ(Stored("/qn/qn_version"), "43");
  EXPECT_EQ(second.GetQuarnelLeader(), "127.0.0.1:9002");
  // The lease's end may reach its receiver on the client's thread after the
  // quit returned.
  EXPECT_TRUE(capture_.WaitFor("ended on shutdown: code=11903", std::chrono::seconds(30)));
  EXPECT_FALSE(Logged("FAILED to renew quarnel lease."));
  first.reset();
}

// A stored version that is no number, or a WWN that is no name, fails Init
// with the line that names the key, and stays as it is.
TEST_F(QuarnelElectionTest, AStoredVersionThatIsNoNumberFailsInit) {
  const std::string number = "which is not an unsigned decimal number: put back a copy of it";
  const std::string name = "not a WWN (1 to 64 printable characters other than the blank)";
  const struct {
    const char* key;
    std::string text;
    std::string line;
  } cases[] = {
      {"/qn/qn_version", "abc", number},
      {"/qn/qn_version", "-1", number},
      {"/qn/qn_version", "1.5", number},
      {"/qn/qn_version", " 7", number},
      {"/qn/qn_version", "", number},
      {"/qn/qn_version", "18446744073709551616", number},
      {"/qn/qn_wwn", "", name},
      {"/qn/qn_wwn", "\x0a\x03\xff not a name", name},
      {"/qn/qn_wwn", std::string(65, 'w'), name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    Store(c.key, c.text);
    QuarnelElection election;
    EXPECT_FALSE(election.Init(NewClient(), 10, "127.0.0.1:9001"));
    EXPECT_TRUE(Logged(std::string(c.key) + " holds \"")) << c.key;
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(Stored(c.key), c.text);
    Store(c.key, std::string(c.key) == "/qn/qn_wwn" ? "wwn-1" : "0");
  }
  Store("/qn/qn_version", "18446744073709551615");
  QuarnelElection largest;
  EXPECT_TRUE(largest.Init(NewClient(), 10, "127.0.0.1:9001"));
  EXPECT_EQ(largest.version(), 18446744073709551615u);
}

// The masters of `qn_addr_list` as start-up reads them.
std::vector<std::string> Masters(const std::string& qn_addr_list) {
  std::vector<std::string> masters;
  EXPECT_TRUE(common::ReadMasterList(qn_addr_list, &masters)) << qn_addr_list;
  return masters;
}

TEST_F(QuarnelElectionTest, MembersAreListedInConfiguredOrderWithRoleAndState) {
  QuarnelElection self;
  self.SetMasters(Masters("10.0.0.1:9210,10.0.0.2:9210"));
  // Before Init there is nothing to read the records with: an empty list.
  std::vector<QuarnelMemberInfo> members = {{"kept", "backup", "fault"}};
  self.GetQuarnelMember(members, false);
  EXPECT_TRUE(members.empty());
  ASSERT_TRUE(self.Init(NewClient(), 10, "10.0.0.1:9210"));

  // No membership record at all: the list comes back empty.
  members = {{"kept", "backup", "fault"}};
  self.GetQuarnelMember(members, false);
  EXPECT_TRUE(members.empty());

  Store("/qn/member/10.0.0.1:9210", "10.0.0.1:9210");
  Store("/qn/member/10.0.0.2:9210", "10.0.0.2:9210");
  Store("/qn/member/10.0.0.9:9210", "10.0.0.9:9210");  // not configured: adds nothing
  struct Case {
    const char* qn_addr_list;
    bool store_unread;
    std::vector<std::vector<std::string>> expected;  // name, role, state
  };
  const Case cases[] = {
      {"10.0.0.1:9210,10.0.0.2:9210;10.0.0.3:9210", false,
       {{"10.0.0.1:9210", "leader", "normal"},
        {"10.0.0.2:9210", "backup", "normal"},
        {"10.0.0.3:9210", "backup", "fault"}}},
      {"10.0.0.1:9210,10.0.0.2:9210", true,
       {{"10.0.0.1:9210", "leader", "fault"}, {"10.0.0.2:9210", "backup", "fault"}}},
      // Each master once, as its address reads: blanks, empty entries and a
      // master named again change nothing.
      {",10.0.0.2:9210, 10.0.0.1:9210,,10.0.0.2:9210;10.0.0.1:09210 ;", false,
       {{"10.0.0.2:9210", "backup", "normal"}, {"10.0.0.1:9210", "leader", "normal"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qn_addr_list);
    self.SetMasters(Masters(c.qn_addr_list));
    std::vector<QuarnelMemberInfo> listed;
    self.GetQuarnelMember(listed, c.store_unread);
    std::vector<std::vector<std::string>> got;
    for (const auto& m : listed) got.push_back({m.name, m.role, m.state});
    EXPECT_EQ(got, c.expected);
  }
}

// "status" lists the masters from the update thread: the listing must not
// wait there for the store. With etcd stopped the call returns at once, and
// the list comes when etcd answers.
TEST_F(QuarnelElectionTest, MembersAreListedWithoutWaitingForTheStore) {
  QuarnelElection self;
  self.SetMasters(Masters("127.0.0.1:9210,127.0.0.2:9210"));
  ASSERT_TRUE(self.Init(NewClient(), 10, "127.0.0.1:9210"));
  Store("/qn/member/127.0.0.1:9210", "127.0.0.1:9210");
  for (const bool store_unread : {false, true}) {
    SCOPED_TRACE(store_unread);
    dovex::orvo::testing::Latch listed;
    std::vector<std::vector<std::string>> got;
    etcd_.Pause();
    self.InquireMembersAsync(store_unread, [&](std::vector<QuarnelMemberInfo> members) {
      for (const auto& m : members) got.push_back({m.name, m.role, m.state});
      listed.Set();
    });
    const bool listed_while_stopped = listed.IsSet();
    etcd_.Continue();
    // Only the list that reads no record is at hand at once.
    EXPECT_EQ(listed_while_stopped, store_unread);
    ASSERT_TRUE(listed.Wait());
    EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                       {"127.0.0.1:9210", "leader", store_unread ? "fault" : "normal"},
                       {"127.0.0.2:9210", "backup", "fault"}}));
  }
}

TEST_F(QuarnelElectionTest, TheLeaseKeepsTheFenceOpenAndItsLossIsFatal) {
  dovex::orvo::testing::Latch fatal;
  std::string why;
  LeaderFence fence;
  QuarnelElection election(
      [&](const char* reason) {
        why = reason;
        fatal.Set();
      },
      &fence);
  const auto asked = LeaderFence::Clock::now();
  ASSERT_TRUE(election.Init(NewClient(), 10, "127.0.0.1:9001"));
  EXPECT_GE(fence.deadline(), asked + std::chrono::milliseconds(9500));
  EXPECT_FALSE(fence.leading());
  ASSERT_TRUE(election.QuarnelLeaderElection());
  EXPECT_TRUE(fence.leading());
  EXPECT_TRUE(fence.Holds());
  // The fence compares the key the campaign won.
  coord::Cmp cmp;
  ASSERT_TRUE(fence.StoreCompare(&cmp));
  const coord::RangeResult won = store_->kv()->Get(cmp.Key()).Get();
  ASSERT_EQ(won.kvs.size(), 1u);
  EXPECT_EQ(won.kvs.front().create_revision, cmp.Item());
  EXPECT_EQ(won.kvs.front().value.string(), "127.0.0.1:9001");
  // Renewals move the deadline on.
  const auto first = fence.deadline();
  ASSERT_TRUE(PollUntil([&] { return fence.deadline() > first; }));

  // Someone else revokes the lease: the keep-alive ends with an error.
  ASSERT_TRUE(NewClient()->Revoke(election.lease_id()).Get().error.Ok());
  ASSERT_TRUE(fatal.Wait());
  EXPECT_EQ(why, "lease keep-alive failed");
  EXPECT_TRUE(Logged("FAILED to renew quarnel lease."));
  EXPECT_FALSE(fence.Holds());
}

// A leader whose fence refused once (its clock passed the lease's deadline
// before a renewal came) never leads again, although a renewal is at hand:
// it revokes its lease, so that a standby wins at once rather than when the
// lease would run out, and ends itself.
TEST_F(QuarnelElectionTest, AFenceThatRefusedRevokesTheLeaseSoAStandbyWinsAtOnce) {
  std::atomic<int64_t> skew_ns{0};
  LeaderFence fence(
      [&] { return LeaderFence::Clock::now() + std::chrono::nanoseconds(skew_ns.load()); });
  dovex::orvo::testing::Counter ends;
  std::string why;
  QuarnelElection leader(
      [&](const char* reason) {
        why = reason;
        ends.Add();
      },
      &fence);
  ASSERT_TRUE(leader.Init(NewClient(), 10, "127.0.0.1:9001"));
  ASSERT_TRUE(leader.QuarnelLeaderElection());
  QuarnelElection standby([](const char* reason) { ADD_FAILURE() << "standby ended: " << reason; });
  ASSERT_TRUE(standby.Init(NewClient(), 10, "127.0.0.1:9002"));
  dovex::orvo::testing::Latch won;
  std::thread campaign([&] {
    if (standby.QuarnelLeaderElection()) won.Set();
  });

  // The leader's clock passes its deadline: asked then, the fence refuses.
  // Its keep-alive renews the lease all along, so only a revoke lets the
  // standby win.
  skew_ns = std::chrono::nanoseconds(std::chrono::seconds(10)).count();
  EXPECT_FALSE(fence.Holds());
  skew_ns = 0;
  EXPECT_TRUE(won.Wait(std::chrono::seconds(60)));
  ASSERT_TRUE(ends.WaitFor(1));
  if (!won.IsSet()) leader.QuarnelLeaderQuit();  // lets the campaign end
  campaign.join();
  EXPECT_EQ(why, "its fence refused work");
  EXPECT_TRUE(Logged("quarnel revoked its lease."));
  // The revoke's end of the lease is asked for, and no shutdown.
  EXPECT_TRUE(capture_.WaitFor("ended by its revoke.", std::chrono::seconds(30)));
  EXPECT_FALSE(Logged("ended on shutdown"));
  EXPECT_FALSE(fence.Holds());
  const coord::LeaseTimeToLiveResult lease = NewClient()->TimeToLive(leader.lease_id()).Get();
  EXPECT_EQ(lease.ttl, -1) << lease.error;
  EXPECT_EQ(Stored(QuarnelElection::kMemberPrefix + std::string("127.0.0.1:9001")), "<absent>");
  EXPECT_EQ(ends.Get(), 1);  // the revoke's own ends were asked for
}

// A standby holds nothing: etcd stalled past its lease ends no standby. It
// joins the election again with a new lease once etcd answers, and leads
// once the leader is gone.
TEST_F(QuarnelElectionTest, AStandbyWhoseLeaseLapsesInAStallJoinsAgainAndLeadsLater) {
  QuarnelElection leader([](const char* reason) { ADD_FAILURE() << "leader ended: " << reason; });
  Lead(leader);
  Standby standby;
  ASSERT_TRUE(standby->Init(NewClient(), 5, "127.0.0.1:9002"));
  const int64_t first_lease = standby->lease_id();
  standby.Campaign();
  ASSERT_EQ(capture_.AwaitCount("quarnel election begins", 2, std::chrono::seconds(30)), 2u);

  ASSERT_TRUE(etcd_.Pause());
  const bool lapsed =
      capture_.WaitFor("lapsed while 127.0.0.1:9002 is a standby", std::chrono::seconds(30));
  ASSERT_TRUE(etcd_.Continue());
  EXPECT_TRUE(lapsed);
  EXPECT_TRUE(PollUntil([&] { return standby->lease_id() != first_lease && standby->lease_id() != 0; },
                        std::chrono::seconds(60)));
  EXPECT_FALSE(standby.ended());

  EXPECT_EQ(leader.QuarnelLeaderQuit(), 0);
  ASSERT_TRUE(standby.Led());
  EXPECT_TRUE(standby->is_leader());
  EXPECT_EQ(Stored("/qn/qn_version"), "2");
  const coord::RangeResult member = store_->kv()->Get("/qn/member/127.0.0.1:9002").Get();
  ASSERT_EQ(member.kvs.size(), 1u);
  EXPECT_EQ(member.kvs.front().lease, standby->lease_id());
}

// A standby whose campaign wins on a lease whose deadline has passed (a
// renewal may not come: the key goes with the lease) does not lead with it:
// it revokes that lease and wins again with a new one.
TEST_F(QuarnelElectionTest, AStandbyDoesNotLeadWithAKeyWonOnALapsedLease) {
  QuarnelElection leader([](const char* reason) { ADD_FAILURE() << "leader ended: " << reason; });
  Lead(leader);
  std::atomic<int64_t> skew_ns{0};
  LeaderFence fence(
      [&] { return LeaderFence::Clock::now() + std::chrono::nanoseconds(skew_ns.load()); });
  QuarnelElection standby([](const char* reason) { ADD_FAILURE() << "standby ended: " << reason; },
                          &fence);
  ASSERT_TRUE(standby.Init(NewClient(), 10, "127.0.0.1:9002"));
  const int64_t first_lease = standby.lease_id();
  dovex::orvo::testing::Latch won;
  std::thread campaign([&] {
    if (standby.QuarnelLeaderElection()) won.Set();
  });
  ASSERT_TRUE(PollUntil([&] { return Logged("127.0.0.1:9002 is NOT leader."); }));

  // The standby's clock passes its lease's deadline; the leader hands over.
  skew_ns = std::chrono::nanoseconds(std::chrono::seconds(30)).count();
  EXPECT_EQ(leader.QuarnelLeaderQuit(), 0);
  EXPECT_TRUE(capture_.WaitFor("whose deadline has passed: it does not lead with it",
                               std::chrono::seconds(60)));
  skew_ns = 0;
  EXPECT_TRUE(won.Wait(std::chrono::seconds(60)));
  campaign.join();
  EXPECT_TRUE(fence.Holds());
  EXPECT_NE(standby.lease_id(), first_lease);
  EXPECT_EQ(NewClient()->TimeToLive(first_lease).Get().ttl, -1);
}

// A standby whose lease etcd revokes while its campaign waits (an etcd 3.4
// member that comes back from a hang may revoke the leases it saw go
// unrenewed), the leader's key then removed: its campaign, waiting on that
// key, may win although its own key went with its lease. It does not lead
// with that win and does not end for it: it campaigns again on a new lease
// and leads.
TEST_F(QuarnelElectionTest, AStandbyWhoseLeaseIsRevokedUnderItsCampaignLeadsOnANewLease) {
  std::atomic<int> leader_ends{0};
  QuarnelElection leader([&](const char*) { ++leader_ends; });
  Lead(leader);
  // Fenced as a master's store client is: once it leads, every write
  // compares its won key.
  LeaderFence fence;
  Standby standby(&fence);
  ASSERT_TRUE(standby->Init(MakeFencedClient(NewClient(), &fence), 10, "127.0.0.1:9002"));
  const int64_t first_lease = standby->lease_id();
  standby.Campaign();
  ASSERT_TRUE(PollUntil([&] { return Stored(CampaignKey(first_lease)) == "127.0.0.1:9002"; }));

  ASSERT_TRUE(store_->Revoke(first_lease).Get().error.Ok());
  ASSERT_TRUE(store_->kv()->Delete(CampaignKey(leader.lease_id())).Get().error.Ok());
  ASSERT_TRUE(standby.Led()) << "the standby's election failed";
  EXPECT_TRUE(standby->is_leader());
  EXPECT_TRUE(fence.Holds());
  EXPECT_NE(standby->lease_id(), first_lease);
  EXPECT_EQ(Stored(CampaignKey(standby->lease_id())), "127.0.0.1:9002");
  EXPECT_EQ(Stored("/qn/qn_version"), "2");
}

// A standby whose won key goes (a late deletion of etcd's takes it) after
// its win was read back, before it stores the new version, while its lease
// lives: the version's write, guarded by that key, fails, and the standby
// leads only on a new lease with a key the store holds.
TEST_F(QuarnelElectionTest, AStandbyWhoseWonKeyGoesBeforeItsVersionIsStoredLeadsOnANewLease) {
  QuarnelElection leader([](const char* reason) { ADD_FAILURE() << "leader ended: " << reason; });
  Lead(leader);
  dovex::orvo::testing::TcpRelay relay(etcd_.client_port());
  Standby standby;
  ASSERT_TRUE(standby->Init(coord::Builder("etcd", relay.endpoint()).NewClient(), 60, "127.0.0.1:9002"));
  const int64_t first_lease = standby->lease_id();
  standby.Campaign();
  ASSERT_TRUE(PollUntil([&] { return Stored(CampaignKey(first_lease)) == "127.0.0.1:9002"; }));

  // Once it won, the standby's read of the version waits at the relay.
  relay.ArmHold(dovex::orvo::testing::TcpRelay::Pings::kAnswered, QuarnelElection::kVersionKey);
  EXPECT_EQ(leader.QuarnelLeaderQuit(), 0);
  ASSERT_TRUE(relay.AwaitHold(std::chrono::seconds(60)));
  ASSERT_TRUE(store_->kv()->Delete(CampaignKey(first_lease)).Get().error.Ok());
  relay.Release();
  ASSERT_TRUE(standby.Led()) << "the standby's election failed";
  EXPECT_NE(standby->lease_id(), first_lease);
  EXPECT_EQ(Stored(CampaignKey(standby->lease_id())), "127.0.0.1:9002");
  EXPECT_EQ(Stored("/qn/qn_version"), "2");
}

// A standby that finds its lease lost while the store still holds its
// campaign (the store hears renewals the standby never sees answered) gives
// that campaign up at once and joins again, rather than waiting on it for as
// long as the leader leads.
TEST_F(QuarnelElectionTest, AStandbyThatLosesItsLeaseGivesItsCampaignUpAtOnce) {
  QuarnelElection leader([](const char* reason) { ADD_FAILURE() << "leader ended: " << reason; });
  Lead(leader);
  dovex::orvo::testing::TcpRelay relay(etcd_.client_port());
  Standby standby;
  ASSERT_TRUE(standby->Init(coord::Builder("etcd", relay.endpoint()).NewClient(), 4, "127.0.0.1:9002"));
  const int64_t first_lease = standby->lease_id();
  standby.Campaign();
  ASSERT_TRUE(PollUntil([&] { return Stored(CampaignKey(first_lease)) == "127.0.0.1:9002"; }));

  ASSERT_TRUE(store_->KeepAlive(first_lease, [](const coord::LeaseKeepAliveResult&) {}).Ok());
  ASSERT_TRUE(relay.HoldAtNextRequest(std::chrono::seconds(60), dovex::orvo::testing::TcpRelay::Pings::kAnswered));
  const bool joined_again =
      PollUntil([&] { return standby->lease_id() != first_lease; }, std::chrono::seconds(60));
  relay.Release();
  EXPECT_TRUE(joined_again) << "the standby waited on the campaign of its lost lease";
  EXPECT_TRUE(PollUntil([&] {
    const int64_t lease = standby->lease_id();
    return lease != 0 && lease != first_lease && Stored(CampaignKey(lease)) == "127.0.0.1:9002";
  }));
  EXPECT_EQ(leader.QuarnelLeaderQuit(), 0);
  EXPECT_TRUE(standby.Led());
  EXPECT_TRUE(standby->is_leader());
}

// The fence's hook belongs to the election that installed it: an election
// destroyed leaves a later one's hook in place.
TEST(QuarnelElectionFenceHookTest, AnElectionRemovesOnlyItsOwnHook) {
  LeaderFence fence;
  fence.Lead("/qn/leader/1a", 7);  // no lease: the first question refuses
  dovex::orvo::testing::Counter second_ended;
  auto first = std::make_unique<QuarnelElection>(
      [](const char* reason) { ADD_FAILURE() << "first ended: " << reason; }, &fence);
  QuarnelElection second([&](const char*) { second_ended.Add(); }, &fence);
  first.reset();
  EXPECT_FALSE(fence.Holds());
  EXPECT_TRUE(second_ended.WaitFor(1));
}

// Another thread asks the fence while the election is destroyed: once
// destroyed, the election is never called, also not by a refusal that began
// meanwhile. Under AddressSanitizer a run on the freed election is a report.
TEST(QuarnelElectionFenceHookTest, AnElectionDestroyedWhileItsFenceRefusesIsNotRunAfterwards) {
  // Workers side by side, so that the asking thread is often held up between
  // taking the hook and running it.
  constexpr int kWorkers = 4;
  constexpr int kRounds = 2500;
  std::atomic<int> late{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&late] {
      std::atomic<int> ends{0};
      for (int round = 0; round < kRounds; ++round) {
        LeaderFence fence;
        fence.Lead("/qn/leader/1a", 7);  // no lease: the first question refuses
        auto election = std::make_unique<QuarnelElection>([&](const char*) { ++ends; }, &fence);
        std::atomic<bool> go{false};
        std::thread asking([&] {
          while (!go.load()) {
          }
          fence.Holds();
        });
        go = true;
        election.reset();
        const int ended_before = ends.load();
        asking.join();
        if (ends.load() != ended_before) ++late;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(late.load(), 0);
}

// No etcd here: the death test's child runs this test alone, so it starts no
// server of its own that its death would leave behind.
TEST(QuarnelElectionFatalTest, TheDefaultOnFatalActionRaisesSigterm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(QuarnelElection::RaiseSigterm("test"), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace dovex::orvo::store::qn
