// A master on a three-member etcd whose members all answer late, as across
// zones: it starts and leads on members that are late from before its start,
// and a leader whose members all turn late stays on the member it uses,
// answering console changes at the cost of their round trips. A member is
// left only for one that answers where it does not; members that are all
// late serve.
//
// The master reaches each member through a relay that passes the members'
// answers on late.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "booted_cluster.h"
#include "etcd_cluster.h"
#include "master_process.h"
#include "tcp_relay.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using std::chrono::milliseconds;

constexpr int kLateMembers = 3;
// What a move between members logs.
constexpr char kMoveLine[] = "; etcd calls go to member";

struct Lateness {
  const char* name;
  milliseconds before_start;  // how late the members answer from before the master starts
  milliseconds once_leading;  // and from once it leads
};

const Lateness kLateness[] = {
    {"300 ms late from before the start", milliseconds(300), milliseconds(300)},
    {"500 ms late once it leads", milliseconds(0), milliseconds(500)},
};

TEST(QuarnelLateEtcdTest, OnMembersThatAllAnswerLateTheMasterLeadsWithoutMovingBetweenThem) {
  if (!MasterProcess::NamespacesAvailable()) {
    GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
  }
  for (const Lateness& late : kLateness) {
    SCOPED_TRACE(late.name);
    EtcdCluster etcd(kLateMembers);
    ASSERT_TRUE(etcd.Start()) << etcd.Report();
    std::vector<std::unique_ptr<TcpRelay>> relays;
    std::string endpoints;
    for (int i = 0; i < kLateMembers; ++i) {
      relays.push_back(std::make_unique<TcpRelay>(etcd.member(i).client_port()));
      ASSERT_TRUE(relays.back()->ok());
      relays.back()->Delay(milliseconds(0), late.before_start);
      endpoints += (i > 0 ? "," : "") + relays.back()->endpoint();
    }
    MasterProcess::Options options;
    options.etcd_endpoint = endpoints;
    std::string failure;
    auto leader = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    ASSERT_NE(leader, nullptr) << failure;
    ASSERT_TRUE(BuildBootedCluster(*leader, 1, 1, &failure)) << failure;
    for (auto& relay : relays) relay->Delay(milliseconds(0), late.once_leading);

    // Changes one after another, each answered by what the store holds; a
    // member left for silence would be left in the first.
    for (const std::string name : {"first", "second", "third"}) {
      EXPECT_EQ(leader->Console({"host", "add", "--name=" + name, "--ctype=Disk", "--ptype=Root", "--pid=1",
                                 "--addr=127.0.0.1:9101"},
                                120000),
                "Success")
          << leader->Output();
    }
    EXPECT_EQ(leader->Output().find(kMoveLine), std::string::npos) << leader->Output();
    for (auto& relay : relays) relay->Delay(milliseconds(0), milliseconds(0));
    EXPECT_TRUE(TestLeader::Stop(*leader, &failure)) << failure;
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
