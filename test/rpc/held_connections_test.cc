// The connections a server holds stay within its limit when one counted out
// to make room turns busy before it can be closed: it counts again, and
// another gives way in its place.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "rpc/detail/held_connections.h"
#include "rpc/detail/server_connection.h"
#include "rpc/detail/server_impl.h"

namespace dovex::orvo::rpc::detail {
namespace {

constexpr uint32_t kCrowd = 0x7f000002;  // 127.0.0.2

class HeldConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, server_->Start("127.0.0.1:0", nullptr)); }
  void TearDown() override { server_->Stop(); }

  // A connection from `ip` that has sent nothing yet (never started).
  std::shared_ptr<ServerConnection> Connection(uint32_t ip) {
    return std::make_shared<ServerConnection>(io_, boost::asio::ip::tcp::socket(io_), server_, EndPoint(ip, ++port_));
  }

  boost::asio::io_context io_;
  std::shared_ptr<ServerImpl> server_ = std::make_shared<ServerImpl>();
  int port_ = 1000;
};

TEST_F(HeldConnectionsTest, OneThatTurnedBusyAsItWasCountedOutHasAnotherGiveWayInItsPlace) {
  struct Case {
    const char* name;
    HeldConnections::Limits limits;
  };
  for (const Case& c : {Case{"the server's limit", {4, 0}}, Case{"an address's limit", {0, 4}}}) {
    SCOPED_TRACE(c.name);
    HeldConnections held(c.limits);
    std::vector<std::shared_ptr<ServerConnection>> conns;
    for (int i = 0; i < 4; ++i) {
      conns.push_back(Connection(kCrowd));
      ASSERT_TRUE(held.Admit(conns.back(), 0).admitted);
    }
    // Each newcomer takes the place of one of the crowd's, which turns busy
    // before it closes, over and over.
    for (int round = 0; round < 3; ++round) {
      conns.push_back(Connection(kCrowd));
      const HeldConnections::Admission admission = held.Admit(conns.back(), 0);
      ASSERT_TRUE(admission.admitted);
      ASSERT_NE(admission.displaced, nullptr);
      const HeldConnections::Admission again = held.Restore(admission.displaced.get(), 0);
      ASSERT_NE(again.displaced, nullptr) << "round " << round;
      EXPECT_NE(again.displaced, admission.displaced);
      EXPECT_EQ(again.newcomer_ip, kCrowd);
      EXPECT_EQ(held.size(), 4u) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::rpc::detail
