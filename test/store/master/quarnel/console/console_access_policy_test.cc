#include "store/master/quarnel/console/console_access_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "temp_path.h"

namespace dovex::orvo::store::qn {
namespace {

struct PeerCase {
  const char* peer;
  bool allowed;
};

TEST(ConsoleAccessPolicyTest, LoopbackMasterHostsAndConfiguredNetworks) {
  const ConsoleAccessPolicy policy("10.0.0.1:9210, 10.0.0.2:9210;10.0.0.3:9211",
                                   " 192.168.7.9 ,172.16.0.0/12; 10.9.0.0/16 ");
  const PeerCase cases[] = {
      {"127.0.0.1:50000", true},
      {"127.8.9.10:1", true},
      {"127.0.0.1", true},
      {"10.0.0.1:40000", true},  // a master host, any port
      {"10.0.0.3:1", true},
      {"10.0.0.4:40000", false},
      {"10.0.0.11:40000", false},  // no prefix matches
      {"192.168.7.9:5", true},
      {"192.168.7.10:5", false},
      {"172.16.0.1:5", true},
      {"172.31.255.255:5", true},
      {"172.32.0.1:5", false},
      {"10.9.200.1:5", true},
      {"10.8.200.1:5", false},
      {"128.0.0.1:5", false},
      {"0.0.0.0:5", false},
      {"", false},
      {"localhost:5", false},
      {"[::1]:5", false},
      {"127.0.0.1 :5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.allowed, policy.Allows(c.peer)) << c.peer;
  EXPECT_TRUE(policy.rejected_entries().empty());
}

TEST(ConsoleAccessPolicyTest, DefaultsAllowOnlyLoopbackAndUnusableEntriesAllowNothing) {
  const ConsoleAccessPolicy defaults("127.0.0.1:9210", "");
  EXPECT_TRUE(defaults.Allows("127.0.0.1:6000"));
  EXPECT_FALSE(defaults.Allows("10.0.0.1:6000"));

  // A typo must never widen access: no entry here allows anything.
  const ConsoleAccessPolicy typos("master-1:9210,10.0.0.1:99999",
                                  "10.0.0/8,10.0.0.0/33,x/0,0.0.0.0,10.1.1.1/,/8");
  for (const char* peer : {"10.0.0.1:1", "10.0.0.7:1", "8.8.8.8:1", "10.1.1.1:1"}) {
    EXPECT_FALSE(typos.Allows(peer)) << peer;
  }
  EXPECT_EQ((std::vector<std::string>{"master-1:9210,10.0.0.1:99999", "10.0.0/8", "10.0.0.0/33",
                                      "x/0", "0.0.0.0", "10.1.1.1/", "/8"}),
            typos.rejected_entries());
  // A master list read up to an entry that is not a master: the masters
  // before it only.
  const ConsoleAccessPolicy cut("10.0.0.1:9210,10.0.0.2,10.0.0.3:9210", "");
  EXPECT_TRUE(cut.Allows("10.0.0.1:1"));
  EXPECT_FALSE(cut.Allows("10.0.0.2:1"));
  EXPECT_FALSE(cut.Allows("10.0.0.3:1"));
}

TEST(ConsoleAccessPolicyTest, CheckFollowsTheHeldConfigurationAndLogsRefusals) {
  const dovex::orvo::testing::TempFile conf("[quarnel]\nqn_addr_list = 10.0.0.1:9210\n");
  std::string error;
  ASSERT_TRUE(MasterConfig::GetInstance().Init("quarnel", conf.path(), &error)) << error;

  std::string refusal = "untouched";
  EXPECT_TRUE(CheckConsoleAccess("10.0.0.1:5000", &refusal));
  EXPECT_TRUE(CheckConsoleAccess("127.0.0.1:5000", &refusal));
  EXPECT_EQ("untouched", refusal);

  dovex::orvo::testing::LogCapture capture;
  EXPECT_FALSE(CheckConsoleAccess("10.0.0.5:5000", &refusal));
  EXPECT_EQ(
      "Console access refused: 10.0.0.5:5000 is not allowed to run admin commands "
      "(allowed: loopback, the hosts of qn_addr_list and qn_console_allowed_addrs).",
      refusal);
  auto records = capture.Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(logger::warning, records[0].severity);
  EXPECT_NE(std::string::npos, records[0].message.find("Refused console request from 10.0.0.5:5000"));

  // An entry the check cannot use is refused by "config set", named as a
  // peer's text (a console may send any value); the held list stays.
  EXPECT_FALSE(MasterConfig::GetInstance().ConfigSetValue("qn_console_allowed_addrs",
                                                          "10.0.0.0/24,bogus\nFORGED", &error));
  EXPECT_EQ("qn_console_allowed_addrs entry \"bogus\\x0aFORGED\" is not ip or ip/mask_bits, "
            "mask_bits 0 to 32",
            error);
  EXPECT_FALSE(CheckConsoleAccess("10.0.0.5:5000", &refusal));
  // A change at run time applies to the next call. An entry that does not
  // parse, set by code, is still named as a peer's text.
  MasterConfig::GetInstance().Set(&common::Configs::qn_console_allowed_addrs,
                                  std::string("10.0.0.0/24,bogus\nFORGED"));
  EXPECT_TRUE(CheckConsoleAccess("10.0.0.5:5000", &refusal));
  EXPECT_FALSE(CheckConsoleAccess("10.0.1.5:5000", &refusal));
  records = capture.Records();
  ASSERT_EQ(3u, records.size());
  EXPECT_NE(std::string::npos,
            records[2].message.find("unusable entries ignored: bogus\\x0aFORGED"));
}

}  // namespace
}  // namespace dovex::orvo::store::qn
