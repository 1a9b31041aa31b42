// Start-up, failure to start and teardown of a client of the "orvo" backend.
#include <gtest/gtest.h>

#include <chrono>

#include "common/configs.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/error_code.h"
#include "log_test_support.h"
#include "orvo_test_util.h"
#include "program_config_test_support.h"

namespace dovex::orvo::testing {
namespace {

using common::coordinator::ClientConf;
using common::coordinator::Client;

bool Logged(LogCapture& capture, const std::string& text) {
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(OrvoClientTest, FindsTheLeaderBehindANonLeaderAndAnUnreachableMaster) {
  FakeKvCluster cluster;
  ASSERT_TRUE(cluster.ok());
  LogCapture capture;
  auto client = ConnectOrvo(cluster);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(cluster.book().calls(FakeKvCluster::kLeader, "QueryLeader"), 1);
  EXPECT_EQ(cluster.book().calls(FakeKvCluster::kNonLeader, "QueryLeader"), 1);
  EXPECT_GE(cluster.book().calls(FakeKvCluster::kLeader, "GetIndexServerSlotsView"), 1);
  EXPECT_EQ(cluster.book().calls(FakeKvCluster::kNonLeader, "GetIndexServerSlotsView"), 0);
  EXPECT_TRUE(Logged(capture, "set kvmaster leader success, kvmaster leader=" + cluster.leader_address()));
  // Each index server was asked for its sub-queue map.
  EXPECT_GE(cluster.book().calls(FakeKvCluster::IndexServerName(0), "GetShardSubqueueMap"), 1);
  EXPECT_GE(cluster.book().calls(FakeKvCluster::IndexServerName(1), "GetShardSubqueueMap"), 1);

  // The backend offers no elections, leases or locks, and says so.
  EXPECT_EQ(client->NewElection("/e", 7), nullptr);
  const int not_offered = error::NET_ERR_FUNC_NOT_IMPLEMENTED_SERVER;
  EXPECT_EQ(client->Grant(10).Get().error.Code(), not_offered);
  EXPECT_EQ(client->KeepAlive(1, nullptr).Code(), not_offered);
  EXPECT_EQ(client->CloseLease().Code(), not_offered);
  EXPECT_EQ(client->AcquireLock("lock", 10, nullptr).Get().error.Code(), not_offered);
  EXPECT_EQ(client->Unlock("lock").Get().error.Code(), not_offered);
  EXPECT_EQ(client->BeginTxn(), nullptr);
  EXPECT_EQ(client->Completion(0), 0);
  EXPECT_EQ(client->Completion(-1), 0);
  EXPECT_EQ(client->Completion(5), 0);

  client.reset();
  EXPECT_TRUE(Logged(capture, "Destroy OrvoClient Instance!"));
}

TEST(OrvoClientTest, TheBuilderMakesAnOrvoClient) {
  FakeKvCluster cluster;
  ASSERT_TRUE(cluster.ok());
  auto client = common::coordinator::Builder("orvo", cluster.endpoints()).NewClient();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->kv()->Put("k", "v").Get().error.Ok());
}

TEST(OrvoClientTest, MastersThatDoNotAnswerGiveNoClientAfterTheLeaderWait) {
  LogCapture capture;
  orvoclient::Waits waits = ShortWaits();
  waits.timeout_ms = 300;  // 10000 in production: an 11 s wait
  UnreachableAddress first, second;
  ClientConf conf;
  conf.endpoints = first.address() + "," + second.address();
  conf.user = "someone";
  conf.password = "pass-word-123";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orvoclient::NewClient(conf, waits), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The wait lasts 1.1 times the given call time-out even though every query
  // failed at once: not less, and short of the production time-out's wait
  // (how far short is the machine's business).
  EXPECT_GE(waited, std::chrono::milliseconds(330));
  EXPECT_LT(waited, std::chrono::milliseconds(11000));
  int failures = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.find("fail to init stub, error=") != std::string::npos) {
      ++failures;
      EXPECT_NE(r.message.find("fail to init stub, error=-13213 , message=get kvmaster leader failed"),
                std::string::npos)
          << r.message;
    }
    EXPECT_EQ(r.message.find("pass-word-123"), std::string::npos) << r.message;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(Logged(capture, "the user and password of the client settings have no effect on the orvo backend"));
}

TEST(OrvoClientTest, ACallInFlightOutlivesTheClient) {
  FakeKvCluster cluster;
  ASSERT_TRUE(cluster.ok());
  auto client = ConnectOrvo(cluster);
  ASSERT_NE(client, nullptr);
  FakeReply slow;
  slow.delay_ms = 100;
  cluster.book().Script("Put", {slow});
  auto pending = client->kv()->Put("k", "v");
  client.reset();
  EXPECT_TRUE(pending.Get().error.Ok());
}

// The backend's options are the product's: the file the program was started
// with does not reach them.
TEST(OrvoClientTest, OptionsComeFromTheProductFileNotTheProgramsOwn) {
  ScopedProgramConfig program("[kvclient]\nkm_addr_list = 127.0.0.77:1\ntimeout_ms = 777\n");
  orvoclient::OrvoServiceStub stub;
  EXPECT_EQ(stub.LoadConfig(), 0);
  common::Configs product("kvclient");
  product.ReadConfFile("/etc/orvo/orvo.conf");
  EXPECT_EQ(stub.options().km_endpoints, product.km_addr_list);
  EXPECT_EQ(stub.options().channel_option.timeout_ms, static_cast<int32_t>(product.timeout_ms));
}

}  // namespace
}  // namespace dovex::orvo::testing
