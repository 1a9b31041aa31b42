// A leader whose etcd stalls (SIGSTOP) or is killed and started again while a
// console write waits on it: no wait on the store outlasts the update
// thread's watchdog, every end of the process comes within its bounds with
// status 0 and its log archived, and a change answered as failed is not
// found in the store afterwards. Each test has an etcd of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd_server.h"
#include "common/coordinator/client.h"
#include "master_process.h"
#include "occurrences.h"
#include "store/master/common/record_write.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using std::chrono::seconds;

constexpr char kTakenByTheUpdateThread[] = "process COMMAND_QN";
constexpr char kLeaderEndsItself[] = "quarnel ends itself";
// The update thread's watchdog names a thread that stayed busy this long.
constexpr char kHeldPastTheWatchdog[] = "block for";

class QuarnelStoreStallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(etcd_.Start());
    client_ = common::coordinator::Builder("etcd", etcd_.endpoint()).NewClient();
    ASSERT_NE(client_, nullptr) << etcd_.Report();
  }
  void TearDown() override {
    if (etcd_.running()) etcd_.Continue();
  }

  // A leader on this test's etcd.
  std::unique_ptr<MasterProcess> StartLeader(int lease_ttl) {
    MasterProcess::Options options;
    options.etcd_endpoint = etcd_.endpoint();
    options.lease_ttl = lease_ttl;
    std::string failure;
    auto leader = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    EXPECT_NE(leader, nullptr) << failure;
    return leader;
  }
  // A fresh store and a leader with a root (id 1) to add hosts under.
  std::unique_ptr<MasterProcess> StartLeaderWithRoot(int lease_ttl) {
    EXPECT_TRUE(client_->kv()->Delete("/qn/", {common::coordinator::OpOption::WithPrefix()})
                    .Get()
                    .error.Ok())
        << etcd_.Report();
    auto leader = StartLeader(lease_ttl);
    if (leader == nullptr) return nullptr;
    EXPECT_EQ(leader->Console({"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}),
              "Success");
    return leader;
  }

  // "host add" of a host named `name` under the root, answered on another
  // thread; returns once the update thread has taken it.
  static std::future<std::string> AddHost(MasterProcess& leader, const std::string& name) {
    const size_t taken = Occurrences(leader.Output(), kTakenByTheUpdateThread);
    auto answer = std::async(std::launch::async, [&leader, name] {
      return leader.Console({"host", "add", "--name=" + name, "--ctype=Disk", "--ptype=Root",
                             "--pid=1", "--addr=127.0.0.1:9001"},
                            120000);
    });
    leader.AwaitOccurrences(kTakenByTheUpdateThread, taken + 1, seconds(30));
    return answer;
  }

  // The stored topology record names a bucket `name`.
  bool Stored(const std::string& name) {
    const std::string tree = StoredValue("/qn/topoinfo");
    return tree.find(name) != std::string::npos;
  }
  bool AwaitStored(const std::string& name, seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!Stored(name)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  std::string StoredValue(const std::string& key) {
    auto read = client_->kv()->Get(key).Get();
    EXPECT_TRUE(read.error.Ok()) << read.error << "\n" << etcd_.Report();
    return read.kvs.empty() ? "" : read.kvs.front().value.string();
  }

  // The leader ended with status 0, its log closed into the archive, and no
  // thread was held past the watchdog.
  static void ExpectOrderlyEnd(MasterProcess& leader, seconds within) {
    int status = -1;
    ASSERT_TRUE(leader.WaitExit(within, &status)) << leader.Output();
    EXPECT_EQ(status, 0) << leader.Output();
    EXPECT_EQ(leader.LiveLogFiles(), std::vector<std::string>()) << leader.Output();
    EXPECT_EQ(leader.Output().find(kHeldPastTheWatchdog), std::string::npos) << leader.Output();
  }

  EtcdServer etcd_;
  std::shared_ptr<common::coordinator::Client> client_;
};

// A write waits on a stalled etcd when the leader is asked to end, or its
// lease lapses: it ends within the shutdown's bound (30 s, its default).
TEST_F(QuarnelStoreStallTest, AWriteOnAStalledStoreLetsEveryEndComeWithinItsBounds) {
  struct Case {
    const char* name;
    int lease_ttl;
    int signal;  // 0: none, the lease lapses
  };
  const Case cases[] = {
      {"SIGTERM", 120, SIGTERM},
      {"SIGINT", 120, SIGINT},
      {"the lease lapses", 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto leader = StartLeaderWithRoot(c.lease_ttl);
    ASSERT_NE(leader, nullptr);
    ASSERT_TRUE(etcd_.Pause()) << etcd_.Report();
    std::future<std::string> answer = AddHost(*leader, "stuck1");
    if (c.signal != 0) {
      leader->Signal(c.signal);
    } else {
      EXPECT_TRUE(leader->WaitForOutput(kLeaderEndsItself, seconds(60))) << leader->Output();
    }
    ExpectOrderlyEnd(*leader, seconds(60));
    ASSERT_TRUE(etcd_.Continue()) << etcd_.Report();
    EXPECT_NE(answer.get(), "Success") << leader->Output();
    ASSERT_TRUE(etcd_.WaitUntilServing(std::chrono::seconds(60))) << etcd_.Report();
  }
}

// etcd stalls past the update thread's watchdog (20 s) under a leader whose
// lease (30 s) outlasts the stall, with a console write waiting on it: the
// command answers that the store did not answer, the leader serves on once
// etcd is back and writes the change it kept until the store holds it, and
// its tree and the store's agree.
TEST_F(QuarnelStoreStallTest, ALeaderWhoseLeaseOutlastsAStallRidesItOutWithAWriteInFlight) {
  auto leader = StartLeaderWithRoot(30);
  ASSERT_NE(leader, nullptr);
  ASSERT_TRUE(etcd_.Pause()) << etcd_.Report();
  const auto paused = std::chrono::steady_clock::now();
  std::future<std::string> answer = AddHost(*leader, "stuck1");
  EXPECT_EQ(answer.get(), store::kStoreDidNotAnswer);
  // Past the watchdog with etcd still stalled.
  int status = 0;
  const auto stalled = std::chrono::steady_clock::now() - paused;
  EXPECT_FALSE(leader->WaitExit(
      std::chrono::duration_cast<std::chrono::milliseconds>(seconds(25) - stalled), &status))
      << leader->Output();
  ASSERT_TRUE(etcd_.Continue()) << etcd_.Report();
  EXPECT_TRUE(leader->WaitUntilServing(seconds(30))) << leader->Output();
  EXPECT_EQ(leader->Output().find(kHeldPastTheWatchdog), std::string::npos) << leader->Output();
  EXPECT_TRUE(AwaitStored("stuck1", seconds(30)));
  EXPECT_NE(leader->Console({"topo", "dump"}).find("stuck1"), std::string::npos);
  EXPECT_EQ(leader->Console({"host", "add", "--name=after1", "--ctype=Disk", "--ptype=Root",
                             "--pid=1", "--addr=127.0.0.1:9002"}),
            "Success");
  EXPECT_TRUE(Stored("stuck1"));
  EXPECT_TRUE(Stored("after1"));
}

// etcd is killed under the leader, a console write waits on it, and etcd is
// started again on its data once the leader has given up (its lease
// lapsed): the write was answered as one the store did not answer (or cut
// off by the leader's end), never "Success" nor a failure, and since it
// never reached etcd neither the store nor a master started afterwards holds
// its change.
TEST_F(QuarnelStoreStallTest, AChangeSentToAKilledEtcdIsNotStoredWhenItComesBack) {
  auto leader = StartLeaderWithRoot(6);
  ASSERT_NE(leader, nullptr);
  etcd_.Kill();
  std::future<std::string> answer = AddHost(*leader, "mid-host");
  ASSERT_TRUE(leader->WaitForOutput(kLeaderEndsItself, seconds(60))) << leader->Output();
  ASSERT_TRUE(etcd_.Restart()) << etcd_.Report();
  const std::string answered = answer.get();
  EXPECT_TRUE(answered == store::kStoreDidNotAnswer || answered.rfind("<failed", 0) == 0)
      << answered;
  ExpectOrderlyEnd(*leader, seconds(60));

  EXPECT_FALSE(Stored("mid-host"));
  auto next = StartLeader(6);
  ASSERT_NE(next, nullptr);
  const std::string tree = next->Console({"topo", "dump"});
  EXPECT_NE(tree.find("r1"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("mid-host"), std::string::npos) << tree;
}

}  // namespace
}  // namespace dovex::orvo::testing
