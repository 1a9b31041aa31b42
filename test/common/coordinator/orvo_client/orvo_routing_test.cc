// Routing of the "orvo" backend: every key by its hash under the current slot
// view, batches per slot, and the view refresh after stale-view answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvo_test_util.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::testing {
namespace {

using common::coordinator::KeyValue;
using Bytes = common::coordinator::Slice<unsigned char>;

constexpr int32_t kSlots = 10;

std::string Server(int i) { return FakeKvCluster::IndexServerName(i); }

// A cluster of four index servers of which the first two hold slots 3 and 5.
class OrvoRoutingTest : public ::testing::Test {
 protected:
  OrvoRoutingTest() : cluster_(FakeKvCluster::Options{4, kSlots}) {}
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok());
    cluster_.SetView(1, {{3}, {5}}, kSlots);
    client_ = ConnectOrvo(cluster_);
    ASSERT_NE(client_, nullptr);
  }
  int Puts(int server) { return cluster_.book().calls(Server(server), "Put"); }
  int PutCode(const std::string& key) { return client_->kv()->Put(key, "v").Get().error.Code(); }

  FakeKvCluster cluster_;
  std::shared_ptr<common::coordinator::Client> client_;
};

TEST_F(OrvoRoutingTest, AKeyOfASlotWithoutServerFindsNone) {
  auto put = client_->kv()->Put(KeyInSlot(4, kSlots), "v").Get();
  EXPECT_EQ(put.error.Code(), -13602);
  EXPECT_STREQ(put.error.Message(), "index server shard not found");
  EXPECT_EQ(cluster_.book().calls("Put"), 0);
}

TEST_F(OrvoRoutingTest, ANewViewRoutesEveryKeyToItsNewServer) {
  const std::string k3 = KeyInSlot(3, kSlots), k5 = KeyInSlot(5, kSlots);
  const std::string k7 = KeyInSlot(7, kSlots), k9 = KeyInSlot(9, kSlots);
  ASSERT_EQ(PutCode(k3), 0);
  ASSERT_EQ(PutCode(k5), 0);
  EXPECT_EQ(Puts(0), 1);
  EXPECT_EQ(Puts(1), 1);

  cluster_.SetView(2, {{}, {}, {7}, {9}}, kSlots);
  // The client learns the view from the first answer that says its view is
  // stale (or from the refresh a key without server asks for).
  EXPECT_EQ(PutCode(k3), -13602);
  ASSERT_TRUE(Eventually([&] { return PutCode(k7) == 0; }));
  EXPECT_EQ(PutCode(k9), 0);
  EXPECT_EQ(Puts(2), 1);
  EXPECT_EQ(Puts(3), 1);
  // The slots of the old view went with it: their keys reach no old server.
  const int old_puts = Puts(0) + Puts(1);
  EXPECT_EQ(PutCode(k3), -13602);
  EXPECT_EQ(PutCode(k5), -13602);
  EXPECT_EQ(Puts(0) + Puts(1), old_puts);
  EXPECT_EQ(cluster_.book().last_request<orvorpcpb::KvBatchPutRequest>("Put").view_version(), 2u);
}

TEST_F(OrvoRoutingTest, BatchesSendEachKeyToTheServerOfItsSlot) {
  const std::string a3 = KeyInSlot(3, kSlots, "a"), b3 = KeyInSlot(3, kSlots, "b");
  const std::string c5 = KeyInSlot(5, kSlots, "c");
  std::vector<KeyValue> kvs(3);
  kvs[0].key = a3;
  kvs[1].key = c5;
  kvs[2].key = b3;
  for (auto& kv : kvs) kv.value = "v-" + kv.key.string();
  auto put = client_->kv()->BatchPut(kvs).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(Puts(0), 1);
  EXPECT_EQ(Puts(1), 1);
  std::vector<std::string> keys;
  for (const auto& kv : put.kvs) keys.push_back(kv.key.string());
  EXPECT_EQ(keys, (std::vector<std::string>{a3, b3, c5}));  // slot by slot, in order of first key

  auto got = client_->kv()->BatchGet({Bytes(c5), Bytes(a3), Bytes(b3)}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  keys.clear();
  for (const auto& kv : got.kvs) keys.push_back(kv.key.string() + "=" + kv.value.string());
  EXPECT_EQ(keys, (std::vector<std::string>{c5 + "=v-" + c5, a3 + "=v-" + a3, b3 + "=v-" + b3}));
  EXPECT_EQ(cluster_.book().calls(Server(0), "Get"), 1);
  EXPECT_EQ(cluster_.book().calls(Server(1), "Get"), 1);

  // One failing slot fails the batch.
  FakeReply refused;
  refused.code = 9;
  refused.msg = "refused";
  cluster_.book().Script("Put", {refused});
  auto failed = client_->kv()->BatchPut(kvs).Get();
  EXPECT_EQ(failed.error.Code(), 9);
  EXPECT_TRUE(failed.kvs.empty());
}

}  // namespace
}  // namespace dovex::orvo::testing
