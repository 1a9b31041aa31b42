// A leader whose etcd runs out of room (its quota reached, the NOSPACE alarm
// raised): the leader goes on serving and says why its writes fail -- in its
// log once a minute, in "status" and on /health while it lasts, naming the
// cure -- until an operator makes room; a master that cannot start on such a
// store says so on standard error.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/kv.h"
#include "common/coordinator/op.h"
#include "etcd_server.h"
#include "test_leader.h"
#include "occurrences.h"

namespace dovex::orvo::testing {
namespace {

namespace coord = common::coordinator;

constexpr char kNoSpace[] = "etcdserver: mvcc: database space exceeded";
constexpr char kShortage[] = "the store refuses writes for lack of room (etcdserver: mvcc: database space exceeded)";
constexpr char kCure[] = "etcdctl alarm disarm";
constexpr int64_t kQuotaBytes = 4 << 20;

class StoreFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    EtcdServer::Options small;
    small.flags = {"--quota-backend-bytes=" + std::to_string(kQuotaBytes)};
    ASSERT_TRUE(etcd_.Start(small));
    client_ = coord::Builder("etcd", etcd_.endpoint()).NewClient();
    ASSERT_NE(client_, nullptr);
  }

  std::unique_ptr<MasterProcess> StartLeader() {
    MasterProcess::Options options;
    options.etcd_endpoint = etcd_.endpoint();
    std::string failure;
    auto leader = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    EXPECT_NE(leader, nullptr) << failure;
    return leader;
  }

  // Writes records of 1 MiB beside the master's until etcd refuses one for
  // lack of room.
  void Fill() {
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
      const coord::PutResult put = client_->kv()->Put("/filler/" + std::to_string(i), mib).Get();
      if (put.error.HasError()) {
        ASSERT_EQ(std::string(put.error.Message()), kNoSpace) << put.error;
        return;
      }
    }
    FAIL() << "etcd took 64 MiB with a quota of 4 MiB";
  }

  // What an operator does: removes what filled it, compacts, defragments and
  // disarms the alarm.
  void MakeRoom() {
    ASSERT_TRUE(client_->kv()->Delete("/filler/", {coord::OpOption::WithPrefix()}).Get().error.Ok());
    const coord::RangeResult now = client_->kv()->Get("/filler/").Get();
    ASSERT_TRUE(now.error.Ok()) << now.error;
    const std::string etcdctl = "ETCDCTL_API=3 /usr/bin/etcdctl --endpoints=" + etcd_.endpoint();
    ASSERT_EQ(std::system((etcdctl + " compact " + std::to_string(now.revision) + " > /dev/null").c_str()), 0);
    ASSERT_EQ(std::system((etcdctl + " defrag > /dev/null").c_str()), 0);
    ASSERT_EQ(std::system((etcdctl + " alarm disarm > /dev/null").c_str()), 0);
  }

  EtcdServer etcd_;
  std::shared_ptr<coord::Client> client_;
};

TEST_F(StoreFullTest, AFullStoreIsReportedWithItsCureWhileItLasts) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  ASSERT_NO_FATAL_FAILURE(Fill());

  // Two writes refused: one error line names the cure.
  for (const char* root : {"r1", "r2"}) {
    EXPECT_NE(leader->Console({"root", "add", std::string("--name=") + root, "--ctype=Host",
                               "--sla=LevelCapacity"}),
              "Success");
  }
  const std::string status = leader->Console({"status"});
  EXPECT_NE(status.find("health:  HEALTH_WARN"), std::string::npos) << status;
  EXPECT_NE(status.find(kShortage), std::string::npos) << status;
  EXPECT_NE(status.find(kCure), std::string::npos) << status;
  const std::string health = leader->HttpGet("/health");
  EXPECT_EQ(health.rfind("OK\n", 0), 0u) << health;
  EXPECT_NE(health.find(kShortage), std::string::npos) << health;
  // One line for both, written after the refusals were answered.
  EXPECT_EQ(leader->AwaitOccurrences("write(s) refused so far", 1, std::chrono::seconds(30)), 1u)
      << leader->Output();

  ASSERT_NO_FATAL_FAILURE(MakeRoom());
  EXPECT_EQ(leader->Console({"root", "add", "--name=r3", "--ctype=Host", "--sla=LevelCapacity"}),
            "Success");
  EXPECT_EQ(leader->Console({"status"}).find(kShortage), std::string::npos);
  EXPECT_EQ(leader->HttpGet("/health"), "OK");

  // A master that starts on a full store cannot take its lease: it says why
  // on standard error ("quarnel: " lines) as well as in its log.
  ASSERT_NO_FATAL_FAILURE(Fill());
  std::string failure;
  EXPECT_TRUE(TestLeader::Stop(*leader, &failure)) << failure;
  MasterProcess::Options options;
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = etcd_.endpoint();
  MasterProcess starting(options);
  ASSERT_TRUE(starting.Start());
  int exit_status = 0;
  ASSERT_TRUE(starting.WaitExit(std::chrono::seconds(30), &exit_status));
  EXPECT_EQ(exit_status, 255);
  const std::string said = starting.Output();
  EXPECT_NE(said.find(std::string("quarnel: Initiate quarnel election failed. Cause: ") + kShortage),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace dovex::orvo::testing
