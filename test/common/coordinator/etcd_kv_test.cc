// Key-value operations and transactions against a real etcd.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "etcd_server.h"

namespace dovex::orvo::common::coordinator {
namespace {

using Bytes = Slice<unsigned char>;

// Each test runs against its own etcd with one connected client. The client is declared after the
// server, so it is destroyed first, while etcd is still there.
class EtcdKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.Start());
    client_ = Builder("etcd", etcd_.endpoint()).NewClient();
    ASSERT_NE(client_, nullptr);
  }

  KV* kv() { return client_->kv(); }

  // A failed assertion here returns from this helper only; the calling test is marked failed but
  // runs on.
  void PutOk(const std::string& key, const std::string& value) {
    PutResult put = kv()->Put(key, value).Get();
    ASSERT_TRUE(put.error.Ok()) << key << " " << put.error;
  }

  testing::EtcdServer etcd_;
  std::shared_ptr<Client> client_;
};

TEST_F(EtcdKVTest, TransactionsWithCompares) {
  PutOk("/rename/old", "record");
  auto move = [&] {
    auto txn = client_->BeginTxn();
    // The compare holds only while the old key exists, so put and delete happen together or not at
    // all, and a repeated move changes nothing.
    txn->If({Cmp::Compare(Cmp::Value("/rename/old"), "!=", Bytes())})
        .Then({Op::OpPut("/rename/new", "record"), Op::OpDelete("/rename/old")});
    return txn->Commit().Get();
  };
  TxnResult first = move();
  ASSERT_TRUE(first.error.Ok()) << first.error;
  EXPECT_TRUE(first.succeeded);
  // Responses follow the order of the then-operations: the put at 0, the delete at 1. The size is
  // asserted first because both are indexed below.
  ASSERT_EQ(first.responses.size(), 2u);
  EXPECT_TRUE(first.responses[0].HasPutResult());
  EXPECT_EQ(first.responses[1].GetDeleteRangeResult().deleted, 1);
  EXPECT_EQ(kv()->Get("/rename/new").Get().kvs.at(0).value.string(), "record");

  TxnResult again = move();  // the old key is gone: the compare fails, no error
  EXPECT_TRUE(again.error.Ok());
  EXPECT_FALSE(again.succeeded);
  EXPECT_TRUE(again.responses.empty());

  // The else branch, through Do, reading the key.
  const int64_t version = kv()->Get("/rename/new").Get().kvs.at(0).version;
  // The key was put once, so its version is 1 and the compare asks 1 > 1. That is false, so the
  // get runs and the delete does not.
  OpResult done = client_->Do(Op::OpTxn({Cmp::Compare(Cmp::Version("/rename/new"), ">", version)},
                                        {Op::OpDelete("/rename/new")}, {Op::OpGet("/rename/new")}))
                      .Get();
  ASSERT_TRUE(done.HasTxnResult());
  const TxnResult& txn = done.GetTxnResult();
  EXPECT_TRUE(txn.error.Ok());
  EXPECT_FALSE(txn.succeeded);
  ASSERT_EQ(txn.responses.size(), 1u);
  EXPECT_EQ(txn.responses[0].GetRangeResult().kvs.at(0).value.string(), "record");

  // A second compares fill, or one after the then-operations, is skipped.
  auto guarded = client_->BeginTxn();
  // An absent key has version 0, so a compare with 99 would fail if it were kept; success shows
  // that it was dropped.
  guarded->Then({Op::OpPut("/rename/guarded", "1")})
      .If({Cmp::Compare(Cmp::Version("/rename/guarded"), "=", int64_t{99})});
  EXPECT_TRUE(guarded->Commit().Get().succeeded);
}

TEST_F(EtcdKVTest, KeyRevisionsNewestFirst) {
  for (const char* v : {"one", "two", "three"}) PutOk("/rev/k", v);
  // Three revisions exist: limit 5 returns them all, 2 drops the oldest, and 0 returns none rather
  // than meaning unlimited.
  struct Case {
    int limit;
    std::vector<std::string> values;
  } cases[] = {{5, {"three", "two", "one"}}, {2, {"three", "two"}}, {0, {}}};
  for (const auto& c : cases) {
    RangeResult r = kv()->GetKeyRevisions("/rev/k", c.limit).Get();
    EXPECT_TRUE(r.error.Ok());
    std::vector<std::string> values;
    for (const auto& kv : r.kvs) values.push_back(kv.value.string());
    EXPECT_EQ(values, c.values) << c.limit;
    // The count covers the revisions returned, so limit 2 gives 2 although three exist.
    EXPECT_EQ(r.count, static_cast<int32_t>(c.values.size()));
  }
}

TEST_F(EtcdKVTest, RidesOutAnEtcdRestart) {
  PutOk("/restart/k", "before");
  etcd_.Kill();
  // Issued while etcd is down: the call is sent again until etcd is back.
  auto pending = kv()->Put("/restart/k", "after");
  ASSERT_TRUE(etcd_.Restart());
  // Waiting starts only after the restart, since the put cannot complete while etcd is down.
  PutResult put = pending.Get();
  EXPECT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(kv()->Get("/restart/k").Get().kvs.at(0).value.string(), "after");
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
