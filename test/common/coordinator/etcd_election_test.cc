// Leader elections against a real etcd, and campaign refusals from a
// scripted Election service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "etcd_server.h"
#include "fake_etcd.h"
#include "fake_lease_election.h"
#include "leader_observer.h"
#include "log_test_support.h"

namespace dovex::orvo::common::coordinator {
namespace {

constexpr auto kElectionWait = std::chrono::seconds(30);
using testing::Observer;
constexpr char kElection[] = "/qn/leader";

// The outcome of a campaign, whenever it comes.
class CampaignWatch {
 public:
  explicit CampaignWatch(future::Future<CampaignResult> campaign) {
    auto state = state_;
    campaign.Then([state](future::Future<CampaignResult> done) {
      CampaignResult result;
      try {
        result = done.Get();
      } catch (const std::exception& e) {
        result.error = Error(-1, e.what());
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->result = result;
      state->done = true;
      state->cv.notify_all();
    });
  }
  bool done() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
  }
  // Waits for the outcome; an error result when none came in time.
  CampaignResult Wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->cv.wait_for(lock, kElectionWait, [&] { return state_->done; })) {
      CampaignResult none;
      none.error = Error(-1, "campaign still running");
      return none;
    }
    return state_->result;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    CampaignResult result;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class EtcdElectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(etcd_.Start()); }

  std::shared_ptr<Client> NewClient() {
    auto client = Builder("etcd", etcd_.endpoint()).NewClient();
    EXPECT_NE(client, nullptr);
    return client;
  }
  int64_t GrantOk(const std::shared_ptr<Client>& client, int64_t ttl) {
    LeaseGrantResult grant = client->Grant(ttl).Get();
    EXPECT_TRUE(grant.error.Ok()) << grant.error;
    return grant.id;
  }

  testing::EtcdServer etcd_;
};

TEST_F(EtcdElectionTest, TheSecondCandidateLeadsOnceTheFirstResigns) {
  auto first_client = NewClient();
  auto second_client = NewClient();
  auto first = first_client->NewElection(kElection, GrantOk(first_client, 30));
  auto second = second_client->NewElection(kElection, GrantOk(second_client, 30));
  ASSERT_NE(first, nullptr);

  CampaignResult won = first->Campaign("first").Get();
  ASSERT_TRUE(won.error.Ok()) << won.error;
  EXPECT_EQ(won.leader.name, kElection);
  EXPECT_GT(won.leader.rev, 0);

  CampaignWatch waiting(second->Campaign("second"));
  LeaderResult leader = second->Leader(kElection).Get();
  ASSERT_TRUE(leader.error.Ok()) << leader.error;
  EXPECT_EQ(leader.kv.value.string(), "first");
  EXPECT_FALSE(waiting.done());

  ResignResult resigned = first->Resign(won.leader).Get();
  EXPECT_TRUE(resigned.error.Ok()) << resigned.error;
  CampaignResult second_won = waiting.Wait();
  ASSERT_TRUE(second_won.error.Ok()) << second_won.error;
  EXPECT_EQ(first->Leader(kElection).Get().kv.value.string(), "second");
}

// etcd deletes a waiting campaign's key when a call of it ends by its
// deadline, and a deletion that reaches etcd late takes the key of the call
// after it; a revoked lease takes it too. A campaign whose key is gone while
// it waits campaigns again at once, and a win whose key is gone is no win.
TEST_F(EtcdElectionTest, ACampaignWhoseKeyIsGoneCampaignsAgain) {
  auto first_client = NewClient();
  auto second_client = NewClient();
  auto first = first_client->NewElection(kElection, GrantOk(first_client, 30));
  const int64_t lease = GrantOk(second_client, 30);
  auto second = second_client->NewElection(kElection, lease);
  CampaignResult first_won = first->Campaign("first").Get();
  ASSERT_TRUE(first_won.error.Ok()) << first_won.error;

  const std::string key = etcd::CampaignKey(kElection, lease);
  const auto held = [&] { return !second_client->kv()->Get(key).Get().kvs.empty(); };
  const auto await_held = [&] {
    const auto end = std::chrono::steady_clock::now() + kElectionWait;
    while (!held() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held();
  };
  testing::LogCapture capture;
  CampaignWatch waiting(second->Campaign("second"));
  // A deletion in the last second of a call's deadline may be followed by
  // the call after it instead: the key goes again until the campaign saw it
  // gone.
  constexpr char kSeenGone[] = "is not in the store while its campaign waits";
  for (int tries = 0; tries < 10 && capture.AwaitCount(kSeenGone, 1, std::chrono::milliseconds(0)) == 0; ++tries) {
    ASSERT_TRUE(await_held());
    ASSERT_TRUE(second_client->kv()->Delete(key).Get().error.Ok());
    ASSERT_TRUE(await_held());
  }
  EXPECT_TRUE(capture.WaitFor(kSeenGone, kElectionWait));
  EXPECT_FALSE(waiting.done());

  // Gone again just as the first resigns: the second leads only with a key.
  ASSERT_TRUE(await_held());
  ASSERT_TRUE(second_client->kv()->Delete(key).Get().error.Ok());
  ASSERT_TRUE(first->Resign(first_won.leader).Get().error.Ok());
  const CampaignResult won = waiting.Wait();
  ASSERT_TRUE(won.error.Ok()) << won.error;
  const RangeResult stored = second_client->kv()->Get(key).Get();
  ASSERT_EQ(stored.kvs.size(), 1u);
  EXPECT_EQ(stored.kvs.front().create_revision, won.leader.rev);
  EXPECT_EQ(stored.kvs.front().value.string(), "second");
}

TEST_F(EtcdElectionTest, ObserversGetEveryProclaimedValueAcrossAnEtcdRestart) {
  auto leader_client = NewClient();
  // Long enough to outlive the restart without keep-alives.
  auto leader = leader_client->NewElection(kElection, GrantOk(leader_client, 120));
  auto watcher_client = NewClient();
  auto watching = watcher_client->NewElection(kElection, 0);
  auto a = std::make_shared<Observer>();
  auto b = std::make_shared<Observer>();
  ASSERT_TRUE(watching->Observe(kElection, a->Receiver()).Ok());
  ASSERT_TRUE(watching->Observe(kElection, b->Receiver()).Ok());

  CampaignResult won = leader->Campaign("v1").Get();
  ASSERT_TRUE(won.error.Ok()) << won.error;
  ASSERT_TRUE(a->WaitForValue("v1"));
  ASSERT_TRUE(leader->Proclaim(won.leader, "v2").Get().error.Ok());
  ASSERT_TRUE(a->WaitForValue("v2"));
  ASSERT_TRUE(b->WaitForValue("v2"));

  etcd_.Kill();
  // The stream cannot be opened again while etcd is down: receivers hear of it.
  ASSERT_TRUE(a->WaitForFailure());
  ASSERT_TRUE(b->WaitForFailure());
  ASSERT_TRUE(etcd_.Restart());
  ProclaimResult proclaimed = leader->Proclaim(won.leader, "v3").Get();
  ASSERT_TRUE(proclaimed.error.Ok()) << proclaimed.error;
  for (auto& observer : {a, b}) {
    ASSERT_TRUE(observer->WaitForValue("v3"));
    const auto values = observer->values();
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values[0], "v1");
    EXPECT_EQ(values[1], "v2");
  }
}

TEST_F(EtcdElectionTest, RefusalsEndTheCall) {
  auto client = NewClient();
  auto election = client->NewElection(kElection, 0x7fffffff);
  LeaderResult none = election->Leader(kElection).Get();
  EXPECT_TRUE(none.error.HasError());
  EXPECT_EQ(std::string(none.error.Message()), "election: no leader");
  EXPECT_EQ(none.revision, 0);
  EXPECT_TRUE(none.kv.key.empty());

  // A lease etcd does not know: the campaign ends so that the caller can take
  // a new lease.
  CampaignResult refused = election->Campaign("x").Get();
  EXPECT_EQ(std::string(refused.error.Message()), "etcdserver: requested lease not found") << refused.error;
}

TEST_F(EtcdElectionTest, DestroyingAnElectionEndsItsWaitingCampaign) {
  auto client = NewClient();
  auto first = client->NewElection(kElection, GrantOk(client, 30));
  ASSERT_TRUE(first->Campaign("first").Get().error.Ok());
  auto second = client->NewElection(kElection, GrantOk(client, 30));
  auto waiting = second->Campaign("second");
  second.reset();
  CampaignResult ended = waiting.Get();
  EXPECT_EQ(ended.error.Code(), -1);
  EXPECT_EQ(std::string(ended.error.Message()), "election is shutting down");
}

// The fake's store holds every campaign key a won campaign reads back.
void HoldCampaignKeys(testing::FakeEtcd& fake, int64_t lease, int64_t create_revision) {
  fake.SetRangeAnswer([lease, create_revision](const etcdserverpb::RangeRequest& req,
                                               etcdserverpb::RangeResponse* resp) {
    auto* kv = resp->add_kvs();
    kv->set_key(req.key());
    kv->set_lease(lease);
    kv->set_create_revision(create_revision);
    resp->set_count(1);
    return grpc::Status::OK;
  });
}

TEST(ElectionFakeTest, AnInvalidTokenIsDroppedBeforeTheCampaignIsSentAgain) {
  testing::FakeElection elections;
  testing::FakeEtcd fake(/*auth_on=*/true, {&elections});
  HoldCampaignKeys(fake, 5, testing::FakeElection::kWonRevision);
  auto client = Builder("etcd", fake.endpoint()).NewClient();
  ASSERT_NE(client, nullptr);
  auto election = client->NewElection(kElection, 5);
  elections.FailCampaigns({grpc::Status(grpc::StatusCode::UNKNOWN, "etcdserver: invalid auth token"),
                           grpc::Status(grpc::StatusCode::UNKNOWN, "etcdserver: request timed out")});
  CampaignResult won = election->Campaign("me").Get();
  ASSERT_TRUE(won.error.Ok()) << won.error;
  EXPECT_EQ(won.leader.lease, 5);
  const auto tokens = elections.campaign_tokens();
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], "token-1");
  EXPECT_EQ(tokens[1], "token-2");
  EXPECT_EQ(tokens[2], "token-2");
}

TEST(ElectionFakeTest, AWaitingCampaignLogsItsLossesQuietlyAndItsWinOnce) {
  testing::FakeElection elections;
  testing::FakeEtcd fake(/*auth_on=*/false, {&elections});
  HoldCampaignKeys(fake, 5, testing::FakeElection::kWonRevision);
  auto client = Builder("etcd", fake.endpoint()).NewClient();
  ASSERT_NE(client, nullptr);
  auto election = client->NewElection(kElection, 5);
  // What a standby sees while another instance leads.
  const grpc::Status lost(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  elections.FailCampaigns({lost, lost});
  testing::LogCapture capture;
  ASSERT_TRUE(election->Campaign("me").Get().error.Ok());

  int errors = 0, losses = 0, wins = 0;
  for (const auto& record : capture.Records()) {
    if (record.channel != "coordinator") continue;
    errors += record.severity >= 4 ? 1 : 0;
    losses += record.message.find("] Campaign failed: err=") != std::string::npos ? 1 : 0;
    wins += record.message.find("] Campaign success,header revision:") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(losses, 2);
  EXPECT_EQ(wins, 1);
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
