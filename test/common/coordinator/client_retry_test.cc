// Retries, token renewal and the Put read-back against a scripted etcd.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/call_bounds.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "fake_etcd.h"

namespace dovex::orvo::common::coordinator {
namespace {

using testing::FakeEtcd;

const grpc::Status kTimedOut(grpc::StatusCode::UNKNOWN, "etcdserver: request timed out");

std::shared_ptr<Client> Connect(const FakeEtcd& fake) { return Builder("etcd", fake.endpoint()).NewClient(); }

TEST(ClientRetryTest, ConnectionFailuresAreSentAgainUntilAnAnswerCounts) {
  FakeEtcd fake;
  auto client = Connect(fake);
  ASSERT_NE(client, nullptr);
  fake.FailNext("Put", {kTimedOut, grpc::Status(grpc::StatusCode::UNKNOWN, "Connection reset by peer")});
  PutResult put = client->kv()->Put("k", "v").Get();
  EXPECT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(fake.calls("Put"), 3);

  fake.FailNext("Range", {grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses")});
  RangeResult got = client->kv()->Get("k").Get();
  EXPECT_TRUE(got.error.Ok()) << got.error;
  EXPECT_EQ(got.kvs.at(0).value.string(), "v");

  // Anything else reaches the caller at once.
  fake.FailNext("DeleteRange", {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")});
  const int deletes = fake.calls("DeleteRange");
  DeleteRangeResult deleted = client->kv()->Delete("k").Get();
  EXPECT_EQ(deleted.error.Code(), 4);
  EXPECT_STREQ(deleted.error.Message(), "Deadline Exceeded");
  EXPECT_EQ(fake.calls("DeleteRange"), deletes + 1);
}

TEST(ClientRetryTest, TransactionsAreSentAgainAndCommittedOnce) {
  FakeEtcd fake;
  auto client = Connect(fake);
  ASSERT_NE(client, nullptr);
  fake.FailNext("Txn", {kTimedOut});
  auto txn = client->BeginTxn();
  txn->If({Cmp::Compare(Cmp::Value("old"), "!=", Slice<unsigned char>())})
      .Then({Op::OpPut("new", "r"), Op::OpDelete("old")});
  TxnResult result = txn->Commit().Get();
  EXPECT_TRUE(result.error.Ok()) << result.error;
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(fake.calls("Txn"), 2);
  EXPECT_FALSE(txn->Commit().Valid());
  EXPECT_EQ(fake.calls("Txn"), 2);

  fake.FailNext("Txn", {kTimedOut});
  OpResult done = client->Do(Op::OpTxn({Op::OpGet("x")})).Get();
  ASSERT_TRUE(done.HasTxnResult());
  EXPECT_TRUE(done.GetTxnResult().error.Ok());
}

TEST(ClientRetryTest, AnInvalidTokenIsDroppedAndTheCallSentWithANewOne) {
  FakeEtcd fake(/*auth_on=*/true);
  auto client = Connect(fake);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->kv()->Put("k", "v").Get().error.Ok());
  EXPECT_EQ(fake.last_token("Put"), "token-1");

  fake.FailNext("Put", {grpc::Status(grpc::StatusCode::UNKNOWN, "etcdserver: invalid auth token")});
  PutResult put = client->kv()->Put("k", "w").Get();
  EXPECT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(fake.logins(), 2);
  EXPECT_EQ(fake.last_token("Put"), "token-2");
}

TEST(ClientRetryTest, ClosingTheClientEndsOperationsThatKeepFailing) {
  FakeEtcd fake;
  auto client = Connect(fake);
  ASSERT_NE(client, nullptr);
  fake.FailNext("Put", std::vector<grpc::Status>(100000, kTimedOut));
  auto pending = client->kv()->Put("k", "v");
  // Retrying by the third call.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       fake.calls("Put") < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(fake.calls("Put"), 3);
  client.reset();
  PutResult put = pending.Get();
  EXPECT_STREQ(put.error.Message(), "etcdserver: request timed out");
}

TEST(ClientRetryTest, ACallsBoundsEndItsRetries) {
  FakeEtcd fake;
  auto client = Connect(fake);
  ASSERT_NE(client, nullptr);
  const std::vector<grpc::Status> failing(100000, kTimedOut);

  // Past the deadline no attempt leaves: the last attempt's answer is the
  // call's (the fake's, or gRPC's own when the deadline cut that attempt on
  // a busy machine), never the deadline's; one already past sends nothing.
  fake.FailNext("Put", failing);
  {
    CallBounds bounds;
    bounds.deadline = CallBounds::Clock::now() + std::chrono::milliseconds(200);
    ScopedCallBounds within(bounds);
    PutResult put = client->kv()->Put("k", "v").Get();
    const std::string answer = put.error.Message();
    EXPECT_TRUE(answer == "etcdserver: request timed out" || answer == "Deadline Exceeded")
        << answer;
  }
  const int sent = fake.calls("Put");
  EXPECT_LT(sent, 1000);
  {
    CallBounds bounds;
    bounds.deadline = CallBounds::Clock::now();
    ScopedCallBounds past(bounds);
    PutResult put = client->kv()->Put("k", "v").Get();
    EXPECT_EQ(put.error.Code(), DeadlineExceeded().Code());
    EXPECT_STREQ(put.error.Message(), DeadlineExceeded().Message());
  }
  {
    // A deadline alone (the update thread's scope of every task) bounds the
    // calls as well, within and around the scopes of gates.
    ScopedCallDeadline past(CallBounds::Clock::now());
    CallBounds later;
    later.deadline = CallBounds::Clock::now() + std::chrono::hours(1);
    later.gate = [](std::chrono::nanoseconds*) { return Error(); };
    ScopedCallBounds inner(later);
    EXPECT_EQ(client->kv()->Put("k", "v").Get().error.Code(), DeadlineExceeded().Code());
  }
  EXPECT_EQ(fake.calls("Put"), sent);

  // The gate is asked before every attempt, retries included, on a
  // transaction as on any call; an inner scope's gate is asked besides the
  // outer one's. A first attempt it refuses ends the call with its refusal,
  // nothing sent; a retry it refuses ends the call with the answer of the
  // attempt that left before it, which may have landed.
  {
    CallBounds refusing;
    refusing.gate = [](std::chrono::nanoseconds*) { return Error(7, "no longer allowed"); };
    ScopedCallBounds refused(refusing);
    OpResult unsent = client->Do(Op::OpTxn({Op::OpPut("k", "w")})).Get();
    ASSERT_TRUE(unsent.HasTxnResult());
    EXPECT_EQ(unsent.GetTxnResult().error.Code(), 7);
    EXPECT_EQ(fake.calls("Txn"), 0);
  }
  fake.FailNext("Txn", failing);
  int asked = 0;
  CallBounds outer;
  outer.gate = [&asked](std::chrono::nanoseconds*) {
    ++asked;
    return Error();
  };
  CallBounds inner;
  inner.gate = [&fake](std::chrono::nanoseconds*) {
    return fake.calls("Txn") < 2 ? Error() : Error(7, "no longer allowed");
  };
  ScopedCallBounds outer_scope(outer);
  ScopedCallBounds inner_scope(inner);
  OpResult done = client->Do(Op::OpTxn({Op::OpPut("k", "w")})).Get();
  ASSERT_TRUE(done.HasTxnResult());
  EXPECT_EQ(done.GetTxnResult().error.Code(), kTimedOut.error_code());
  EXPECT_STREQ(done.GetTxnResult().error.Message(), "etcdserver: request timed out");
  EXPECT_EQ(fake.calls("Txn"), 2);
  EXPECT_EQ(asked, 3);
}

TEST(ClientRetryTest, ConcurrentCallersShareOneLogin) {
  FakeEtcd fake(/*auth_on=*/true);
  auto client = Connect(fake);
  ASSERT_NE(client, nullptr);
  std::vector<std::thread> callers;
  std::vector<PutResult> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = client->kv()->Put("k" + std::to_string(i), "v").Get(); });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.error.Ok()) << r.error;
  EXPECT_EQ(fake.logins(), 1);
}

TEST(ClientRetryTest, ALoginThatFailsSendsNothing) {
  struct Case {
    grpc::Status failure;
    int failures;    // scripted
    int tries;       // logins attempted
    int want_code;   // of the Put
  } cases[] = {
      // A connection failure is tried four times in all, then reaches the caller.
      {kTimedOut, 4, 4, 2},
      // Anything else at once.
      {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: authentication failed, invalid user ID or password"),
       1, 1, 3},
  };
  for (const auto& c : cases) {
    FakeEtcd fake(/*auth_on=*/true);
    auto client = Connect(fake);
    ASSERT_NE(client, nullptr);
    // The token of the set-up's login forgotten: the Put waits for a login.
    dynamic_cast<etcd::EtcdClient&>(*client).auth_token()->Reset();
    const int set_up_logins = fake.calls("Authenticate");
    fake.FailNext("Authenticate", std::vector<grpc::Status>(c.failures, c.failure));
    PutResult put = client->kv()->Put("k", "v").Get();
    EXPECT_EQ(put.error.Code(), c.want_code);
    EXPECT_EQ(std::string(put.error.Message()), c.failure.error_message());
    EXPECT_EQ(fake.calls("Authenticate") - set_up_logins, c.tries);
    EXPECT_EQ(fake.calls("Put"), 0);
    // The next call logs in afresh.
    EXPECT_TRUE(client->kv()->Put("k", "v").Get().error.Ok());
  }
}

TEST(ClientRetryTest, PutReadBackRules) {
  FakeEtcd fake;
  auto client = Connect(fake);
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* name;
    std::string value;
    int64_t revision_delta;  // mod revision shown by the read, relative to the Put's
    grpc::Status read_status;
    int want_code;
    std::string want_message;
  } cases[] = {
      {"same value", "v", 0, grpc::Status::OK, 0, ""},
      {"later write by someone else", "other", 1, grpc::Status::OK, 0, ""},
      {"another value at the put's revision", "other", 0, grpc::Status::OK, -1, "Put data check failure."},
      {"read refused", "", 0, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "etcdserver: permission denied"), 7,
       "etcdserver: permission denied"},
  };
  for (const auto& c : cases) {
    // The fake's revisions count from 2; learn the Put's revision first.
    fake.SetRangeAnswer(nullptr);
    PutResult first = client->kv()->Put("probe", "p").Get();
    ASSERT_TRUE(first.error.Ok());
    const int64_t next_revision = first.revision + 1;
    fake.SetRangeAnswer([&c, next_revision](const etcdserverpb::RangeRequest& req, etcdserverpb::RangeResponse* resp) {
      if (!c.read_status.ok()) return c.read_status;
      auto* kv = resp->add_kvs();
      kv->set_key(req.key());
      kv->set_value(c.value);
      kv->set_mod_revision(next_revision + c.revision_delta);
      resp->set_count(1);
      return grpc::Status::OK;
    });
    PutResult put = client->kv()->Put("k", "v").Get();
    EXPECT_EQ(put.error.Code(), c.want_code) << c.name;
    EXPECT_EQ(std::string(put.error.Message()), c.want_message) << c.name;
  }
}

TEST(ClientTest, BuilderAndTheOperationsEtcdDoesNotOffer) {
  for (const std::string type : {"etcd ", "ETCD", ""}) {
    EXPECT_EQ(Builder(type, "127.0.0.1:1").NewClient(), nullptr) << type;
  }
  EXPECT_EQ(Builder("etcd", "127.0.0.1:1").conf().auth_token_ttl, 300);

  FakeEtcd fake;
  auto client = Connect(fake);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->kv()->BatchGet({}).Get().error.Code(), 11834);
  EXPECT_STREQ(client->kv()->BatchPut({}).Get().error.Message(), "");
  CompactResult compact = client->kv()->Compact(1).Get();
  EXPECT_EQ(compact.error.Code(), 1);
  EXPECT_STREQ(compact.error.Message(), "Do not implement");
  Error not_support = client->WatchKey("k", "c", nullptr, nullptr);
  EXPECT_EQ(not_support.Code(), -1);
  EXPECT_STREQ(not_support.Message(), "Not Support");
  EXPECT_EQ(client->Completion(5), 0);
  // No stream was ever opened: there is nothing to cancel on.
  EXPECT_TRUE(client->CloseWatch(5).HasError());
  EXPECT_TRUE(client->CloseWatch().Ok());
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
