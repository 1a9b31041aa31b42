// How the quarnel program ends on SIGINT and SIGTERM: a serving leader ends
// in order within its bounds, whatever its calls in flight do; a second
// signal ends it at once; a standby ends at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "booted_cluster.h"
#include "etcd_server.h"
#include "master_process.h"
#include "test_leader.h"
#include "occurrences.h"

namespace dovex::orvo::testing {
namespace {

using std::chrono::seconds;

constexpr char kServiceStarted[] = "Quarnel service started.";
constexpr char kStandbyCampaigns[] = "quarnel election begins......";
constexpr char kCommandTaken[] = "process COMMAND_QN";

class QuarnelShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }
  void TearDown() override {
    if (TestLeader::SharedEtcd() != nullptr) TestLeader::SharedEtcd()->Continue();
  }

  // A leader of a booted cluster whose shutdown waits `calls_wait_ms` for
  // its calls in flight and `timeout_ms` in all. Its lease (`lease_ttl` s)
  // outlives a stalled etcd for the length of a test by default.
  static std::unique_ptr<MasterProcess> StartLeader(int calls_wait_ms, int timeout_ms,
                                                    int lease_ttl = 120) {
    MasterProcess::Options options;
    options.lease_ttl = lease_ttl;
    options.config_lines = {"qn_default_hb_msec=600000",
                            "qn_shutdown_calls_wait_ms=" + std::to_string(calls_wait_ms),
                            "qn_shutdown_timeout_ms=" + std::to_string(timeout_ms)};
    std::string failure;
    auto leader = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    EXPECT_NE(leader, nullptr) << failure;
    if (leader == nullptr) return nullptr;
    EXPECT_TRUE(BuildBootedCluster(*leader, 4, 3, &failure)) << failure;
    return leader;
  }

  // A console "pool create" that stays in flight: etcd stalls before it, so
  // its writes never land. The call is taken once the master has it.
  struct StuckCall {
    std::string answer;
    std::thread caller;
    ~StuckCall() {
      if (caller.joinable()) caller.join();
    }
  };
  static void StartStuckCall(MasterProcess& leader, StuckCall* call) {
    const size_t taken = Occurrences(leader.Output(), kCommandTaken);
    TestLeader::SharedEtcd()->Pause();
    call->caller = std::thread([&leader, call] {
      call->answer =
          leader.Console({"pool", "create", "--name=stuck", "--SLA_type=LevelCapacity"}, 120000);
    });
    const auto end = std::chrono::steady_clock::now() + seconds(30);
    while (Occurrences(leader.Output(), kCommandTaken) <= taken &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(QuarnelShutdownTest, ALeaderEndsInOrderWithinItsBoundsWhateverItsCallsDo) {
  for (int signal : {SIGINT, SIGTERM}) {
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    SCOPED_TRACE(name);
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
    auto leader = StartLeader(500, 4000);
    ASSERT_NE(leader, nullptr);
    StuckCall call;
    StartStuckCall(*leader, &call);

    leader->Signal(signal);
    int status = -1;
    ASSERT_TRUE(leader->WaitExit(seconds(60), &status)) << leader->Output();
    EXPECT_EQ(status, 0) << leader->Output();
    const std::string output = leader->Output();
    EXPECT_NE(output.find("Quarnel got " + name), std::string::npos) << output;
    EXPECT_NE(output.find("calls still in flight"), std::string::npos) << output;
    EXPECT_FALSE(leader->Listening());
    // Ended by its bound, with its log closed into the archive.
    EXPECT_NE(output.find("Quarnel shutdown did not end within 4000 ms"), std::string::npos)
        << output;
    EXPECT_EQ(leader->LiveLogFiles(), std::vector<std::string>()) << output;

    TestLeader::SharedEtcd()->Continue();
    call.caller.join();
    EXPECT_NE(call.answer.find("<failed:"), std::string::npos) << call.answer;
  }
}

TEST_F(QuarnelShutdownTest, ALeaseThatLapsesDuringTheEndLetsItFinish) {
  // etcd stalls, the leader is asked to quit and waits for a call stuck on
  // the store; meanwhile its lease lapses and the election ends the leader
  // with a SIGTERM of its own (its fence refuses work past the lease's
  // deadline, or the keep-alive fails, whichever comes first). The orderly
  // end goes on to its bound and the process exits 0. On a machine so slow
  // that the lease lapses before the SIGINT is taken, nothing is shown: try
  // again with a longer lease.
  constexpr char kLapsed[] = "quarnel ends itself: ";
  for (int lease_ttl : {4, 20}) {
    SCOPED_TRACE(lease_ttl);
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
    const int calls_wait_ms = (lease_ttl + 4) * 1000;
    auto leader = StartLeader(calls_wait_ms, calls_wait_ms + 2000, lease_ttl);
    ASSERT_NE(leader, nullptr);
    StuckCall call;
    StartStuckCall(*leader, &call);
    leader->Signal(SIGINT);
    ASSERT_TRUE(leader->WaitForOutput(kLapsed, seconds(lease_ttl + 30))) << leader->Output();
    int status = -1;
    ASSERT_TRUE(leader->WaitExit(seconds(60), &status)) << leader->Output();
    TestLeader::SharedEtcd()->Continue();
    call.caller.join();
    const std::string output = leader->Output();
    const size_t got = output.find("Quarnel got SIGINT");
    if (got == std::string::npos || got > output.find(kLapsed)) continue;
    EXPECT_EQ(status, 0) << output;
    return;
  }
  FAIL() << "the lease lapsed before the leader took its SIGINT, whatever its length";
}

TEST_F(QuarnelShutdownTest, ASecondSignalEndsALeaderAtOnce) {
  // Bounds no test waits out: only the second signal can end it in time.
  auto leader = StartLeader(600000, 600000);
  ASSERT_NE(leader, nullptr);
  StuckCall call;
  StartStuckCall(*leader, &call);

  leader->Signal(SIGTERM);
  ASSERT_TRUE(leader->WaitForOutput("Quarnel got SIGTERM", seconds(30))) << leader->Output();
  leader->Signal(SIGINT);
  int status = -1;
  ASSERT_TRUE(leader->WaitExit(seconds(30), &status)) << leader->Output();
  EXPECT_EQ(status, 128 + SIGINT) << leader->Output();
  // Its log is closed first, into the archive, with its last line in it.
  EXPECT_EQ(leader->LiveLogFiles(), std::vector<std::string>()) << leader->Output();
  EXPECT_NE(leader->Output().find("Quarnel got SIGINT again: it ends now."), std::string::npos)
      << leader->Output();
}

TEST_F(QuarnelShutdownTest, AStandbyEndsAtOnce) {
  // The leader holds the election; a second instance campaigns behind it.
  std::string failure;
  MasterProcess::Options options;
  const int ports[] = {FreeLoopbackPort(), FreeLoopbackPort()};
  options.qn_addr_list =
      "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]);
  options.port = ports[0];
  auto leader = TestLeader::Start(QUARNEL_BINARY, options, &failure);
  ASSERT_NE(leader, nullptr) << failure;
  options.port = ports[1];
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = TestLeader::SharedEtcd()->endpoint();
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    MasterProcess standby(options);
    ASSERT_TRUE(standby.Start());
    ASSERT_TRUE(standby.WaitForOutput(kStandbyCampaigns, seconds(30))) << standby.Output();
    standby.Signal(signal);
    int status = -1;
    ASSERT_TRUE(standby.WaitExit(seconds(30), &status)) << standby.Output();
    EXPECT_EQ(status, 128 + signal) << standby.Output();
    EXPECT_EQ(standby.Output().find(kServiceStarted), std::string::npos);
  }
  EXPECT_TRUE(TestLeader::Stop(*leader, &failure)) << failure;
}

}  // namespace
}  // namespace dovex::orvo::testing
