// A test's etcd that something outside the test ends is told as such, at
// once, and comes back on its own ports when started again.
#include "etcd_server.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace dovex::orvo::testing {
namespace {

TEST(EtcdServerTest, AServerEndedFromOutsideIsToldAndStartsAgainOnItsPorts) {
  EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  const std::string endpoint = etcd.endpoint();
  const pid_t pid = etcd.pid();
  // As another program might; waited for without reaping, so that the
  // server's owner learns of it.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT), 0);

  EXPECT_FALSE(etcd.Pause());
  EXPECT_FALSE(etcd.Continue());
  EXPECT_FALSE(etcd.WaitUntilServing(std::chrono::seconds(60)));
  const std::string report = etcd.Report();
  EXPECT_NE(report.find("etcd (pid " + std::to_string(pid) + ") was killed by signal 9"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("serving client traffic"), std::string::npos) << report;

  ASSERT_TRUE(etcd.Restart()) << etcd.Report();
  EXPECT_EQ(etcd.endpoint(), endpoint);
  EXPECT_NE(etcd.Report().find(") runs on " + endpoint), std::string::npos) << etcd.Report();
}

}  // namespace
}  // namespace dovex::orvo::testing
