// An index server's stub keeps its watch streams' connections apart from
// those of its unary calls.
#include <gtest/gtest.h>

#include "common/coordinator/orvo_client/ks_server_stub.h"
#include "fake_kv_cluster.h"

namespace dovex::orvo::testing {
namespace {

using common::coordinator::orvoclient::KsServerStub;

TEST(KsServerStubTest, WatchStreamsUseConnectionsOfTheirOwn) {
  FakeKvCluster cluster;
  ASSERT_TRUE(cluster.ok());
  KsServerStub stub(cluster.index_server_address(0));
  ASSERT_EQ(stub.Init(kc::Options{}).Code(), 0);
  EXPECT_EQ(stub.stream_rpc_channel()->options().connection_group, "stream_channel");
  EXPECT_NE(stub.rpc_channel()->options().connection_group,
            stub.stream_rpc_channel()->options().connection_group);
}

}  // namespace
}  // namespace dovex::orvo::testing
