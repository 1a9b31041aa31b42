// Leases and their keep-alive streams, against a real etcd and against a
// scripted Lease service where answers must be held back or broken.
#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "etcd_server.h"
#include "fake_etcd.h"
#include "fake_lease_election.h"
#include "lease_results.h"
#include "tcp_relay.h"

namespace dovex::orvo::common::coordinator {
namespace {

using testing::FakeEtcd;
using testing::FakeLease;
using testing::ResultLog;
constexpr auto kLeaseWait = ResultLog::kWait;
constexpr int kKeepAliveFail = 11902;
constexpr int kClosedByUser = 11903;
constexpr int kLeaseExpired = 11904;
constexpr int kRevoked = 11905;

// The one final result of a log, which must be its last entry. It may reach
// the receiver a little after the call that ended the lease has returned:
// a delivery under way on another thread goes first.
void ExpectEndedWith(ResultLog& log, int64_t lease_id, int code, const std::string& text) {
  ASSERT_TRUE(log.WaitForEnd());
  auto all = log.results();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(ResultLog::Ends(all), 1);
  const LeaseKeepAliveResult& end = all.back();
  EXPECT_EQ(end.ttl, 0);
  EXPECT_EQ(end.id, lease_id);
  EXPECT_EQ(end.error.Code(), code) << end.error;
  EXPECT_EQ(std::string(end.error.Message()), text);
}

std::shared_ptr<Client> Connect(const std::string& endpoint) { return Builder("etcd", endpoint).NewClient(); }

// ---- Real etcd

class EtcdLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.Start());
    client_ = Connect(etcd_.endpoint());
    ASSERT_NE(client_, nullptr);
  }

  LeaseGrantResult GrantOk(int64_t ttl) {
    LeaseGrantResult grant = client_->Grant(ttl).Get();
    EXPECT_TRUE(grant.error.Ok()) << grant.error;
    return grant;
  }

  testing::EtcdServer etcd_;
  std::shared_ptr<Client> client_;
};

TEST_F(EtcdLeaseTest, RenewalsReachTheReceiverAndARevokeEndsThemOnce) {
  const LeaseGrantResult grant = GrantOk(5);
  EXPECT_GT(grant.id, 0);
  EXPECT_EQ(grant.ttl, 5);
  EXPECT_GT(grant.revision, 0);

  auto log = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(grant.id, log->Receiver()).Ok());
  ASSERT_TRUE(log->WaitForRenewals(2));
  for (const auto& renewal : log->results()) {
    EXPECT_TRUE(renewal.error.Ok()) << renewal.error;
    EXPECT_EQ(renewal.id, grant.id);
    EXPECT_EQ(renewal.ttl, 5);
    EXPECT_GT(renewal.revision, 0);
  }

  LeaseTimeToLiveResult ttl = client_->TimeToLive(grant.id).Get();
  ASSERT_TRUE(ttl.error.Ok()) << ttl.error;
  EXPECT_EQ(ttl.id, grant.id);
  EXPECT_EQ(ttl.granted_ttl, 5);
  EXPECT_TRUE(ttl.keys.empty());
  LeaseLeasesResult leases = client_->Leases().Get();
  ASSERT_TRUE(leases.error.Ok()) << leases.error;
  ASSERT_EQ(leases.leases.size(), 1u);
  EXPECT_EQ(leases.leases[0].id, grant.id);

  EXPECT_TRUE(client_->Revoke(grant.id).Get().error.Ok());
  ASSERT_TRUE(log->WaitForEnd());
  // etcd no longer knows it; the receiver is not told again.
  EXPECT_TRUE(client_->Revoke(grant.id).Get().error.HasError());

  // Another lease renewed twice: the component has run its loops since.
  auto barrier = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(GrantOk(5).id, barrier->Receiver()).Ok());
  ASSERT_TRUE(barrier->WaitForRenewals(2));
  ExpectEndedWith(*log, grant.id, kRevoked, "Lease close by user revoke.");
}

TEST_F(EtcdLeaseTest, ALeaseRevokedOnTheServerEndsAsExpired) {
  const LeaseGrantResult grant = GrantOk(10);
  auto log = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(grant.id, log->Receiver()).Ok());
  ASSERT_TRUE(log->WaitForRenewals(1));

  std::ostringstream command;
  command << "ETCDCTL_API=3 /usr/bin/etcdctl --endpoints=" << etcd_.endpoint() << " lease revoke " << std::hex
          << grant.id << " > /dev/null";
  ASSERT_EQ(std::system(command.str().c_str()), 0);
  ASSERT_TRUE(log->WaitForEnd());
  ExpectEndedWith(*log, grant.id, kLeaseExpired, "Lease close expired because the lease was not renewed.");
}

// etcd stalled (SIGSTOP, then SIGCONT) or killed and started again on its
// data: while the outage is shorter than the lease, the lease is renewed
// again afterwards and its receiver never hears of an end; an outage past
// the lease ends it.
TEST_F(EtcdLeaseTest, ALeaseOutlivesEtcdOutagesShorterThanItsTtl) {
  const LeaseGrantResult grant = GrantOk(testing::kOutageLeaseTtl);
  auto log = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(grant.id, log->Receiver()).Ok());
  ASSERT_TRUE(log->WaitForRenewals(1));
  for (const testing::EtcdOutage& outage : testing::kShortEtcdOutages) {
    SCOPED_TRACE(outage.name);
    ASSERT_TRUE(etcd_.Interrupt(outage)) << etcd_.Report();
    EXPECT_TRUE(log->WaitForRenewalSentFrom(std::chrono::steady_clock::now()));
    EXPECT_EQ(ResultLog::Ends(log->results()), 0) << log->results().back().error;
  }

  etcd_.Pause();
  EXPECT_TRUE(log->WaitForEnd());
  etcd_.Continue();
  const auto all = log->results();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().error.Code(), kLeaseExpired) << all.back().error;
  EXPECT_EQ(ResultLog::Ends(all), 1);
}

// etcd out of reach (a relay in between cut, etcd itself running on) until
// shortly before the lease's deadline, round after round: each time a new
// stream reaches etcd before the deadline, and the receiver never hears of
// an end. The lease's deadline is 3 s after its last renewal's request left.
// A round judges only when a renewal left before the deadline: on a machine
// too busy to send one within the margin after the relay is restored, the
// lease ends as it must, and the round is tried again on a new lease with
// twice the margin. A new lease that such a machine lets end before its
// first renewal is replaced as well.
TEST(LeaseOutageTest, ALeaseReachedAgainShortlyBeforeItsDeadlineGoesOn) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  testing::TcpRelay relay(etcd.client_port());
  ASSERT_TRUE(relay.ok());
  auto client = Connect(relay.endpoint());
  ASSERT_NE(client, nullptr);
  std::shared_ptr<ResultLog> log;
  auto new_lease = [&] {
    const LeaseGrantResult grant = client->Grant(3).Get();
    ASSERT_TRUE(grant.error.Ok()) << grant.error;
    log = std::make_shared<ResultLog>();
    ASSERT_TRUE(client->KeepAlive(grant.id, log->Receiver()).Ok());
  };
  ASSERT_NO_FATAL_FAILURE(new_lease());
  milliseconds margin(300);
  int judged = 0;
  for (int round = 0; judged < 4 && round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", margin " + std::to_string(margin.count()) + " ms");
    const auto asked = Clock::now();
    ASSERT_TRUE(log->WaitUntil([asked](const std::vector<LeaseKeepAliveResult>& all) {
      for (const auto& r : all) {
        if (r.ttl <= 0 || r.sent >= asked) return true;
      }
      return false;
    }));
    if (ResultLog::Ends(log->results()) > 0) {
      ASSERT_NO_FATAL_FAILURE(new_lease());
      continue;
    }
    relay.Cut();
    const auto cut = Clock::now();
    Clock::time_point last_sent{};
    for (const auto& result : log->results()) {
      if (result.ttl > 0) last_sent = std::max(last_sent, result.sent);
    }
    const auto deadline = last_sent + std::chrono::seconds(3);
    // The outage itself: nothing to wait for.
    std::this_thread::sleep_until(deadline - margin);
    relay.Restore();
    ASSERT_TRUE(log->WaitUntil([cut](const std::vector<LeaseKeepAliveResult>& all) {
      for (const auto& r : all) {
        if (r.ttl <= 0 || r.sent >= cut) return true;
      }
      return false;
    }));
    const auto all = log->results();
    if (ResultLog::Ends(all) == 0) {
      ++judged;
      continue;
    }
    // Ended: only right when no renewal left between the cut and the
    // deadline, with time to reach etcd (a busy machine may take a while).
    const LeaseKeepAliveResult& end = all.back();
    ASSERT_FALSE(end.sent >= cut && end.sent + milliseconds(250) <= deadline) << end.error;
    margin *= 2;
    ASSERT_NO_FATAL_FAILURE(new_lease());
  }
  EXPECT_EQ(judged, 4);
}

// Tries of a stream that cannot open, each after the pause for the time then
// left: however far off the deadline, the last try before it falls within
// 100 ms of it.
TEST(LeaseReopenPauseTest, TheLastTryBeforeTheDeadlineFallsWithinATenthOfASecondOfIt) {
  using std::chrono::milliseconds;
  for (const milliseconds deadline : {milliseconds(30), milliseconds(101), milliseconds(777),
                                      milliseconds(2999), milliseconds(6000), milliseconds(60001)}) {
    std::chrono::nanoseconds at{0};
    std::chrono::nanoseconds last{0};
    while (at < deadline) {
      last = at;
      at += etcd::lease::ReopenPause(deadline - at);
    }
    EXPECT_LE(deadline - last, milliseconds(100)) << deadline.count() << " ms";
  }
}

// ---- Scripted Lease service

class LeaseFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = Connect(fake_.endpoint());
    ASSERT_NE(client_, nullptr);
  }

  int64_t GrantOk(int64_t ttl) {
    LeaseGrantResult grant = client_->Grant(ttl).Get();
    EXPECT_TRUE(grant.error.Ok()) << grant.error;
    return grant.id;
  }

  FakeLease leases_;
  FakeEtcd fake_{false, {&leases_}};
  std::shared_ptr<Client> client_;
};

TEST_F(LeaseFakeTest, CloseEndsALeaseInFlightAndAnIdleOneWithTheirOwnTexts) {
  const int64_t waiting = GrantOk(30);
  const int64_t idle = GrantOk(30);
  leases_.SetKeepAlive(waiting, FakeLease::KeepAlive::kHold);
  auto waiting_log = std::make_shared<ResultLog>();
  auto idle_log = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(waiting, waiting_log->Receiver()).Ok());
  ASSERT_TRUE(client_->KeepAlive(idle, idle_log->Receiver()).Ok());
  // Its answer handled, the idle lease's next request is a second away.
  ASSERT_TRUE(idle_log->WaitForRenewals(1));
  ASSERT_TRUE(leases_.WaitForKeepAlives(waiting, 1, kLeaseWait));

  EXPECT_TRUE(client_->CloseLease().Ok());
  ExpectEndedWith(*waiting_log, waiting, kClosedByUser, "Inflight lease close by user.");
  ExpectEndedWith(*idle_log, idle, kClosedByUser, "Lease close by user.");

  // Nothing is sent any more.
  struct Refusal {
    Error error;
    const char* text;
  };
  const Refusal refusals[] = {
      {client_->Grant(5).Get().error, "Grant operation not permitted"},
      {client_->Revoke(idle).Get().error, "Revoke operation not permitted"},
      {client_->TimeToLive(idle).Get().error, "TimeToLive operation not permitted"},
      {client_->Leases().Get().error, "Leases operation not permitted"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(refusal.error.Code(), 1);
    EXPECT_EQ(std::string(refusal.error.Message()), refusal.text);
  }
  Error again = client_->KeepAlive(idle, idle_log->Receiver());
  EXPECT_EQ(again.Code(), 1);
  EXPECT_EQ(std::string(again.Message()), "");
  EXPECT_EQ(leases_.revokes(), 0);
}

TEST_F(LeaseFakeTest, AnUnansweredLeaseEndsAtItsGrantedTtlAfterMovingToANewStream) {
  // TTL 6 counts as 4 s from the grant; a request unanswered for 2 s moves the
  // lease to a new stream first, unseen by the receiver.
  const int64_t id = GrantOk(6);
  leases_.SetKeepAlive(id, FakeLease::KeepAlive::kHold);
  auto log = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(id, log->Receiver()).Ok());
  ASSERT_TRUE(log->WaitForEnd());
  auto all = log->results();
  ASSERT_EQ(all.size(), 1u) << all.front().error;
  EXPECT_EQ(all[0].error.Code(), kLeaseExpired) << all[0].error;
  EXPECT_EQ(all[0].id, id);
  EXPECT_EQ(all[0].ttl, 0);
  EXPECT_GE(leases_.streams(), 2);
}

TEST_F(LeaseFakeTest, ALeaseBeingRevokedIsNotCarriedToANewStream) {
  const int64_t revoked = GrantOk(30);
  const int64_t kept = GrantOk(30);
  leases_.SetKeepAlive(revoked, FakeLease::KeepAlive::kHold);
  leases_.SetKeepAlive(kept, FakeLease::KeepAlive::kHold);
  auto log = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(revoked, log->Receiver()).Ok());
  ASSERT_TRUE(leases_.WaitForKeepAlives(revoked, 1, kLeaseWait));
  // The revoke takes the lease out of service before it is sent, and its
  // answer is held while the keep-alive in flight goes unanswered.
  leases_.HoldRevokes(true);
  auto revoke = client_->Revoke(revoked);
  ASSERT_TRUE(leases_.WaitForHeldRevoke(kLeaseWait));

  // A lease whose request went unanswered later than the revoked one's moves
  // to a new stream: the check has looked at the revoked lease by then.
  ASSERT_TRUE(client_->KeepAlive(kept, std::make_shared<ResultLog>()->Receiver()).Ok());
  ASSERT_TRUE(leases_.WaitForKeepAlives(kept, 1, kLeaseWait));
  ASSERT_TRUE(leases_.WaitForKeepAlives(kept, 2, kLeaseWait));
  EXPECT_FALSE(leases_.WaitForKeepAlives(revoked, 2, std::chrono::seconds(0)));

  leases_.HoldRevokes(false);
  EXPECT_TRUE(revoke.Get().error.Ok());
  ExpectEndedWith(*log, revoked, kRevoked, "Lease close by user revoke.");
}

TEST_F(LeaseFakeTest, ABrokenStreamIsReplacedWithoutTellingTheReceiver) {
  const int64_t id = GrantOk(30);
  leases_.SetKeepAlive(id, FakeLease::KeepAlive::kBreak);
  auto log = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(id, log->Receiver()).Ok());
  ASSERT_TRUE(leases_.WaitForKeepAlives(id, 2, kLeaseWait));
  leases_.SetKeepAlive(id, FakeLease::KeepAlive::kAnswer);
  ASSERT_TRUE(log->WaitForRenewals(1));
  EXPECT_GE(leases_.streams(), 2);
  for (const auto& result : log->results()) {
    EXPECT_NE(result.error.Code(), kKeepAliveFail);
    EXPECT_TRUE(result.error.Ok()) << result.error;
  }
}

TEST_F(LeaseFakeTest, AReceiverMayRegisterAnotherWhileItIsCalled) {
  const int64_t id = GrantOk(30);
  auto joined = std::make_shared<ResultLog>();
  Client* client = client_.get();
  auto once = std::make_shared<std::once_flag>();
  auto joining = [once, client, id, joined](const LeaseKeepAliveResult&) {
    std::call_once(*once, [&] { EXPECT_TRUE(client->KeepAlive(id, joined->Receiver()).Ok()); });
  };
  ASSERT_TRUE(client_->KeepAlive(id, joining).Ok());
  EXPECT_TRUE(joined->WaitForRenewals(1));
  EXPECT_EQ(leases_.streams(), 1);
}

TEST_F(LeaseFakeTest, DestructionEndsCallsAndStreamsInFlight) {
  const int64_t kept = GrantOk(30);
  leases_.SetKeepAlive(kept, FakeLease::KeepAlive::kHold);
  auto log = std::make_shared<ResultLog>();
  ASSERT_TRUE(client_->KeepAlive(kept, log->Receiver()).Ok());
  ASSERT_TRUE(leases_.WaitForKeepAlives(kept, 1, kLeaseWait));
  leases_.HoldGrants(true);
  auto pending = client_->Grant(5);
  ASSERT_TRUE(leases_.WaitForHeldGrant(kLeaseWait));

  client_.reset();
  LeaseGrantResult cancelled = pending.Get();
  EXPECT_EQ(cancelled.error.Code(), 1) << cancelled.error;  // CANCELLED
  ExpectEndedWith(*log, kept, kClosedByUser, "Inflight lease close by user.");
}

TEST(LeaseStreamStartTest, AKeepAliveAfterAFailedStreamStartIsToldToo) {
  // Nothing listens: the stream cannot start.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
                                     grpc::InsecureChannelCredentials());
  auto members = std::make_shared<etcd::EtcdMembers>(channel);
  auto token = std::make_shared<etcd::AuthToken>(members, etcd::AuthToken::Options());
  etcd::EtcdLease lease(members, token);
  auto first = std::make_shared<ResultLog>();
  auto second = std::make_shared<ResultLog>();
  ASSERT_TRUE(lease.KeepAlive(42, first->Receiver()).Ok());
  // Past its deadline without a stream it ends as expired, told by the last
  // failed start or, on a busy machine, by the expiry check that looked
  // first.
  ASSERT_TRUE(first->WaitForEnd());
  const auto all = first->results();
  EXPECT_EQ(ResultLog::Ends(all), 1);
  EXPECT_EQ(all.back().id, 42);
  EXPECT_EQ(all.back().error.Code(), kLeaseExpired) << all.back().error;
  const std::string text = all.back().error.Message();
  EXPECT_TRUE(text == "AsyncLeaseKeepAlive failure." || text == "Lease close expired.") << text;
  ASSERT_TRUE(lease.KeepAlive(42, second->Receiver()).Ok());
  ASSERT_TRUE(second->WaitForEnd());
  EXPECT_EQ(ResultLog::Ends(second->results()), 1);
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
