// The service stub's slot view refresh and its index server stubs, against
// the fake cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/coordinator/orvo_client/ks_server_stub.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "log_test_support.h"
#include "orvo_test_util.h"

namespace dovex::orvo::testing {
namespace {

using orvoclient::OrvoServiceStub;

// Counts records, not occurrences: a record that holds the text twice adds one.
int CountLogged(LogCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.message.find(text) != std::string::npos;
  return n;
}

// The fixture owns the cluster, while each test keeps its stub in a local variable, so the stub is
// destroyed before the cluster it talks to.
class ShardViewRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster_.ok()); }
  // A started stub whose refreshes are at least gap apart.
  std::unique_ptr<OrvoServiceStub> Start(std::chrono::milliseconds gap) {
    orvoclient::Waits waits = ShortWaits();
    waits.refresh_min_gap = gap;
    auto stub = std::make_unique<OrvoServiceStub>(waits);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // the stub.
    EXPECT_EQ(stub->Init(cluster_.endpoints()).Code(), 0);
    return stub;
  }
  int ViewCalls() { return cluster_.book().calls(FakeKvCluster::kLeader, "GetIndexServerSlotsView"); }
  // Waits out the refresh gap, then refreshes.
  common::Error RefreshAfterGap(OrvoServiceStub& stub) {
    // A refresh inside the gap returns code 0 without asking the cluster, so only a risen call
    // count shows that one went through. The error handed back is that of the last attempt. After
    // Eventually's 10 seconds it may belong to a skipped refresh, which is why tests also check
    // counts or versions.
    const int before = ViewCalls();
    common::Error err;
    Eventually([&] {
      err = stub.UpdateShardView();
      return ViewCalls() > before;
    });
    return err;
  }

  FakeKvCluster cluster_;
  LogCapture capture_;
};

// The wide gap makes the direct call below fall inside it. That call still reports code 0, and the
// unchanged count proves it was skipped. The one that gets through finds version 1 again and logs
// so.
TEST_F(ShardViewRefreshTest, RefreshesAreAtLeastTheGapApart) {
  auto stub = Start(std::chrono::milliseconds(500));
  // Start-up's periodic refresh came right after the first one: refused.
  EXPECT_EQ(ViewCalls(), 1);
  EXPECT_EQ(stub->UpdateShardView().Code(), 0);
  EXPECT_EQ(ViewCalls(), 1);
  EXPECT_EQ(RefreshAfterGap(*stub).Code(), 0);
  EXPECT_EQ(ViewCalls(), 2);
  EXPECT_EQ(CountLogged(capture_, "Needn't update. Shard view version is equal :1"), 1);
}

TEST_F(ShardViewRefreshTest, ASlotMasterThatKeepsFailingLeavesTheViewInForce) {
  auto stub = Start(std::chrono::milliseconds(10));
  FakeReply failure;
  failure.code = 7;
  failure.msg = "busy";
  // One refresh makes four attempts before giving up, so four failures use it up exactly; with
  // three, the last attempt would get a normal answer. The server's code 7 comes back as -7, and
  // the failure is logged once for the whole refresh, not per attempt.
  cluster_.book().Script("GetIndexServerSlotsView", std::vector<FakeReply>(4, failure));
  const int before = ViewCalls();
  common::Error err = RefreshAfterGap(*stub);
  EXPECT_EQ(err.Code(), -7);
  EXPECT_EQ(ViewCalls(), before + 4);
  EXPECT_EQ(CountLogged(capture_, "Update router Failed, message:busy"), 1);
  EXPECT_NE(stub->GetRpcChannelBySlot(0), nullptr);

  // "Not the leader" sends the next attempt looking for the leader again.
  FakeReply not_leader;
  not_leader.code = 13212;
  cluster_.book().Script("GetIndexServerSlotsView", {not_leader});
  // Taken after the failures above, so that only lookups made by the next refresh count. A single
  // scripted refusal lets a later attempt succeed, hence code 0.
  const int queries = cluster_.book().calls("QueryLeader");
  EXPECT_EQ(RefreshAfterGap(*stub).Code(), 0);
  EXPECT_GT(cluster_.book().calls("QueryLeader"), queries);
}

TEST_F(ShardViewRefreshTest, OnlyStaleViewCodesAskForARefresh) {
  auto stub = Start(std::chrono::milliseconds(10));
  struct Case {
    int code;
    bool refresh;
  } cases[] = {{-13602, true}, {13331, true}, {12308, true}, {-13336, true}, {13310, false}, {0, false}};
  for (const Case& c : cases) {
    // The log gathers over all cases, so each case compares against its own starting count. The
    // test reads the log rather than the view calls, since a refresh asked for within the gap
    // would send none.
    const int before = CountLogged(capture_, "Handle Io  async update indexview:");
    stub->HandleIOError(c.code);
    EXPECT_EQ(CountLogged(capture_, "Handle Io  async update indexview:") - before, c.refresh ? 1 : 0) << c.code;
  }
}

TEST_F(ShardViewRefreshTest, ServerStubsKeepTheNewestSubQueueMap) {
  auto stub = Start(std::chrono::milliseconds(10));
  auto server0 = stub->ServerStubOfSlot(0);
  ASSERT_NE(server0, nullptr);
  EXPECT_EQ(server0->server_addr(), cluster_.index_server_address(0));
  EXPECT_EQ(server0->shard_subqueue_map_version(), 1);
  // 16 / 2 = 8 slots for this server.
  EXPECT_EQ(server0->slot_subqueue_map().size(), 8u);  // 16 slots over two servers
  EXPECT_EQ(server0->slot_subqueue_map().at(2), 1);
  EXPECT_NE(server0->export_slot_subqueue_map().find(", [seq: 1, slot_sn: "), std::string::npos);

  cluster_.SetSubqueueMapVersion(0, 7);
  // The pointer taken before the refresh must show version 7 afterwards: the stub is updated in
  // place, so callers that hold one see the newer map.
  RefreshAfterGap(*stub);
  EXPECT_EQ(server0->shard_subqueue_map_version(), 7);
  EXPECT_EQ(stub->ServerStubOfSlot(0), server0);  // the same stub, refreshed
}

TEST_F(ShardViewRefreshTest, AServerWhoseStubCannotStartServesNoSlot) {
  auto stub = Start(std::chrono::milliseconds(10));
  cluster_.SetView(2, {{0, 1}, {}}, 16);
  EXPECT_EQ(RefreshAfterGap(*stub).Code(), 0);
  EXPECT_NE(stub->GetRpcChannelBySlot(2), nullptr);  // left the view, keeps its stub

  // A new view whose new server refuses its sub-queue map.
  FakeKvCluster::Options options{3, 16};
  FakeKvCluster three(options);
  ASSERT_TRUE(three.ok());
  orvoclient::Waits waits = ShortWaits();
  OrvoServiceStub other(waits);
  // Set before Init, so that start-up knows two servers and the third is first met by the refresh
  // below.
  three.SetView(1, {{0}, {1}}, 16);
  ASSERT_EQ(other.Init(three.endpoints()).Code(), 0);
  FakeReply refused;
  refused.code = 13602;
  refused.msg = "no shard";
  // Scripted after Init, whose own map requests would otherwise use up the replies, and before the
  // new view, so that no refresh meets the third server without the refusal. The two default
  // replies go to the servers already known, the third to the new one.
  three.book().Script("GetShardSubqueueMap", {FakeReply(), FakeReply(), refused});
  three.SetView(2, {{0}, {1}, {2, 3}}, 16);
  const int before = three.book().calls(FakeKvCluster::kLeader, "GetIndexServerSlotsView");
  // RefreshAfterGap watches only the fixture's cluster, so its loop is repeated here for the
  // second one.
  Eventually([&] {
    other.UpdateShardView();
    return three.book().calls(FakeKvCluster::kLeader, "GetIndexServerSlotsView") > before;
  });
  EXPECT_EQ(CountLogged(capture_, "Init Server Stub failed: ret_code = -13602 Message = no shard"), 1);
  // The view gives this server two entries, 2 and 3, which matches the two lines.
  EXPECT_EQ(CountLogged(capture_, "No Stub found for server " + three.index_server_address(2)), 2);
  EXPECT_EQ(other.GetRpcChannelBySlot(2), nullptr);
  EXPECT_NE(other.GetRpcChannelBySlot(1), nullptr);
}

TEST_F(ShardViewRefreshTest, AnOlderViewIsRefused) {
  auto stub = Start(std::chrono::milliseconds(10));
  cluster_.SetView(5, {{0}, {1}}, 16);
  RefreshAfterGap(*stub);
  EXPECT_EQ(stub->view_version(), 5);
  // Besides the lower version, this view swaps the two servers, so the address check below would
  // show it if it were taken over. Refusing it is no error for the caller: the code stays 0.
  cluster_.SetView(3, {{1}, {0}}, 16);
  EXPECT_EQ(RefreshAfterGap(*stub).Code(), 0);
  EXPECT_EQ(stub->view_version(), 5);
  EXPECT_EQ(CountLogged(capture_, "new_view_version is smaller than old_view_version"), 1);
  EXPECT_EQ(stub->ServerStubOfSlot(0)->server_addr(), cluster_.index_server_address(0));

  int64_t version = 0;
  int32_t count = 0;
  std::unordered_map<int32_t, std::string> slots;
  ASSERT_EQ(stub->km_stub()->GetAllSlotsView(&version, &count, &slots).Code(), 0);
  EXPECT_EQ(version, 5);
  // The count is of the view's entries, 0 and 1, not of the 16 slots; asking for 9 therefore finds
  // nothing and gives -1.
  EXPECT_EQ(count, 2);
  std::string server;
  ASSERT_EQ(stub->km_stub()->GetSingleSlotView(1, &server).Code(), 0);
  EXPECT_EQ(server, cluster_.index_server_address(1));
  EXPECT_EQ(stub->km_stub()->GetSingleSlotView(9, &server).Code(), -1);
}

}  // namespace
}  // namespace dovex::orvo::testing
