// Routing of the "orvo" backend: every key to the first shard of the current
// slot view, as every client of the cluster sends it, a batch in one request,
// and the view refresh after stale-view answers.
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

// Keys whose hash slots differ, one of them a slot no server holds.
std::vector<std::string> KeysOfManySlots() {
  return {KeyInSlot(3, kSlots), KeyInSlot(5, kSlots), KeyInSlot(4, kSlots), KeyInSlot(9, kSlots), "a"};
}

TEST_F(OrvoRoutingTest, EveryKeyGoesToTheFirstShardOfTheView) {
  for (const std::string& key : KeysOfManySlots()) {
    ASSERT_EQ(PutCode(key), 0) << key;
    EXPECT_EQ(cluster_.book().last_request<orvorpcpb::KvBatchPutRequest>("Put").shard_sn(), 3) << key;
    ASSERT_TRUE(client_->kv()->Get(key).Get().error.Ok()) << key;
    EXPECT_EQ(cluster_.book().last_request<orvorpcpb::KvRangeGetRequest>("GetRange").shard_sn(), 3) << key;
    ASSERT_TRUE(client_->kv()->Delete(key).Get().error.Ok()) << key;
    EXPECT_EQ(cluster_.book().last_request<orvorpcpb::KvRangeDeleteRequest>("DeleteRange").shard_sn(), 3) << key;
  }
  EXPECT_EQ(Puts(0), 5);
  EXPECT_EQ(Puts(1), 0);
}

TEST_F(OrvoRoutingTest, ANewViewMovesEveryKeyToItsFirstShard) {
  const std::string key = KeyInSlot(3, kSlots);
  ASSERT_EQ(PutCode(key), 0);
  EXPECT_EQ(Puts(0), 1);

  // Slot 3 leaves the cluster: the old first shard must not keep the keys.
  cluster_.SetView(2, {{}, {}, {9}, {7}}, kSlots);
  // The client learns the view from the first answer that says its view is
  // stale.
  EXPECT_EQ(PutCode(key), -13602);
  ASSERT_TRUE(Eventually([&] { return PutCode(key) == 0; }));
  auto sent = cluster_.book().last_request<orvorpcpb::KvBatchPutRequest>("Put");
  EXPECT_EQ(sent.shard_sn(), 7);
  EXPECT_EQ(sent.view_version(), 2u);
  EXPECT_EQ(Puts(3), 1);
  EXPECT_EQ(PutCode(KeyInSlot(9, kSlots)), 0);
  EXPECT_EQ(Puts(3), 2);
  EXPECT_EQ(Puts(2), 0);

  // A view without slots has no first shard: once the client has it, nothing
  // is sent.
  cluster_.SetView(3, {{}, {}, {}, {}}, kSlots);
  EXPECT_TRUE(Eventually([&] {
    const int sent_before = cluster_.book().calls("Put");
    auto put = client_->kv()->Put(key, "v").Get();
    return put.error.Code() == -13602 && std::string(put.error.Message()) == "index server shard not found" &&
           cluster_.book().calls("Put") == sent_before;
  }));
}

// A batch is one request to the first key's slot, so it is written or
// refused as a whole.
TEST_F(OrvoRoutingTest, ABatchIsOneRequest) {
  const std::vector<std::string> keys = KeysOfManySlots();
  std::vector<KeyValue> kvs(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    kvs[i].key = keys[i];
    kvs[i].value = "v-" + keys[i];
  }
  FakeReply refused;
  refused.code = 9;
  refused.msg = "refused";
  cluster_.book().Script("Put", {refused});
  auto failed = client_->kv()->BatchPut(kvs).Get();
  EXPECT_EQ(failed.error.Code(), 9);
  EXPECT_TRUE(failed.kvs.empty());
  EXPECT_EQ(cluster_.book().calls("Put"), 1);
  EXPECT_EQ(cluster_.store().size(), 0u);  // not half written

  auto put = client_->kv()->BatchPut(kvs).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(Puts(0), 2);
  EXPECT_EQ(Puts(1), 0);
  const auto sent = cluster_.book().last_request<orvorpcpb::KvBatchPutRequest>("Put");
  EXPECT_EQ(sent.shard_sn(), 3);
  std::vector<std::string> sent_keys, answered;
  for (const auto& record : sent.records()) sent_keys.push_back(record.key());
  for (const auto& kv : put.kvs) answered.push_back(kv.key.string());
  EXPECT_EQ(sent_keys, keys);
  EXPECT_EQ(answered, keys);

  std::vector<Bytes> wanted{Bytes(keys[2]), Bytes(keys[0]), Bytes(keys[1])};
  auto got = client_->kv()->BatchGet(wanted).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  EXPECT_EQ(cluster_.book().calls("Get"), 1);
  EXPECT_EQ(cluster_.book().last_request<orvorpcpb::KvBatchGetRequest>("Get").shard_sn(), 3);
  std::vector<std::string> values;
  for (const auto& kv : got.kvs) values.push_back(kv.key.string() + "=" + kv.value.string());
  EXPECT_EQ(values, (std::vector<std::string>{keys[2] + "=v-" + keys[2], keys[0] + "=v-" + keys[0],
                                              keys[1] + "=v-" + keys[1]}));
}

}  // namespace
}  // namespace dovex::orvo::testing
