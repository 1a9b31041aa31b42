// Authentication against a real etcd: off by default, turned on from the
// program's own configuration file, found on by a later client, and a token
// that expired on the server renewed without the caller noticing.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "etcd_cluster.h"
#include "etcd_server.h"
#include "event_sink.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "lease_results.h"
#include "../sync_test_support.h"
#include "tcp_relay.h"
#include "../program_config_test_support.h"

namespace dovex::orvo::common::coordinator {
namespace {

// The program's configuration text that turns the store's authentication on
// or off.
std::string AuthSetting(bool enable_auth) {
  return std::string("[coordinator]\ncoordinator_enable_auth = ") + (enable_auth ? "true" : "false") + "\n";
}

// A read with the given token (none when empty), outside the client.
grpc::Status RawRead(const std::string& endpoint, const std::string& token) {
  auto stub = etcdserverpb::KV::NewStub(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  if (!token.empty()) context.AddMetadata("token", token);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  etcdserverpb::RangeRequest req;
  req.set_key("k");
  etcdserverpb::RangeResponse resp;
  return stub->Range(&context, req, &resp);
}

// The token holder's options as a client of `conf` has them.
etcd::AuthToken::Options LoginOptions(const ClientConf& conf, bool enable_auth) {
  etcd::AuthToken::Options options;
  options.enable_auth = enable_auth;
  options.user = "root";
  options.pass = conf.auth_pass;
  options.pass_mask = conf.auth_pass_mask;
  options.aes_key = conf.auth_aes_key;
  options.aes_iv = conf.auth_aes_iv;
  return options;
}

// A token holder of a client of `etcd` through `relay` (so that the test can
// hold what reaches the member), with authentication on.
struct RelayedToken {
  RelayedToken(testing::EtcdServer& etcd, int ttl)
      : relay(etcd.client_port()),
        members(std::make_shared<etcd::EtcdMembers>(
            grpc::CreateChannel(relay.endpoint(), grpc::InsecureChannelCredentials()))) {
    etcd::AuthToken::Options options = LoginOptions(Builder("etcd", etcd.endpoint()).conf(), true);
    options.ttl = ttl;
    token = std::make_shared<etcd::AuthToken>(members, options);
  }
  testing::TcpRelay relay;
  std::shared_ptr<etcd::EtcdMembers> members;
  std::shared_ptr<etcd::AuthToken> token;
};

// Logs in as the client does, with the password it derives.
std::string RawLogin(const std::string& endpoint, const ClientConf& conf) {
  const etcd::AuthToken::Options options = LoginOptions(conf, false);
  auto channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  std::string token;
  const std::string pass = etcd::AuthToken(std::make_shared<etcd::EtcdMembers>(channel), options).GenPass();
  EXPECT_TRUE(etcd::util::RenewToken(channel, "root", pass, std::chrono::seconds(5), &token).Ok());
  return token;
}

TEST(EtcdAuthTest, OffUnlessTheProgramConfigurationTurnsItOn) {
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  {
    testing::ScopedProgramConfig config(AuthSetting(false));
    auto plain = Builder("etcd", etcd.endpoint()).NewClient();
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(plain->kv()->Put("k", "v").Get().error.Ok());
    EXPECT_TRUE(RawRead(etcd.endpoint(), "").ok());
  }

  testing::ScopedProgramConfig config(AuthSetting(true));
  Builder builder("etcd", etcd.endpoint());
  ASSERT_TRUE(builder.conf().enable_auth);
  auto secured = builder.NewClient();
  ASSERT_NE(secured, nullptr);
  ASSERT_TRUE(secured->kv()->Put("k", "w").Get().error.Ok());
  // The watch stream carries the token too.
  testing::EventSink sink;
  ASSERT_GT(secured->watcher()->Watch("k", sink.Callback(), {}), 0);
  ASSERT_TRUE(secured->kv()->Put("k", "w").Get().error.Ok());
  const std::vector<Event> delivered = sink.WaitFor(1);
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered[0].kv.value.string(), "w");
  grpc::Status anonymous = RawRead(etcd.endpoint(), "");
  EXPECT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error_message(), "etcdserver: user name is empty");

  // A client that does not ask for authentication finds it on and logs in; a
  // second set-up that asks for it finds the user there already.
  testing::ScopedProgramConfig off(AuthSetting(false));
  auto later = Builder("etcd", etcd.endpoint()).NewClient();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->kv()->Get("k").Get().kvs.at(0).value.string(), "w");
}

TEST(EtcdAuthTest, ATokenExpiredOnTheServerIsRenewed) {
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start({/*auth_token_ttl=*/2}));
  testing::ScopedProgramConfig config(AuthSetting(true));
  Builder builder("etcd", etcd.endpoint());
  auto client = builder.NewClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->kv()->Put("k", "v").Get().error.Ok());
  const std::string probe = RawLogin(etcd.endpoint(), builder.conf());

  // etcd drops a token 2 seconds after its last use and shows nothing of it
  // until a call carries the token; no call may touch either token meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ASSERT_EQ(RawRead(etcd.endpoint(), probe).error_message(), "etcdserver: invalid auth token");

  // The client still holds its old token (reused for 100 s by default).
  PutResult put = client->kv()->Put("k", "w").Get();
  EXPECT_TRUE(put.error.Ok()) << put.error;
  EXPECT_EQ(client->kv()->Get("k").Get().kvs.at(0).value.string(), "w");
}

TEST(EtcdAuthTest, WatchesRecoverWhenARestartedEtcdForgetsTheToken) {
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  testing::ScopedProgramConfig config(AuthSetting(true));
  auto client = Builder("etcd", etcd.endpoint()).NewClient();
  ASSERT_NE(client, nullptr);
  testing::EventSink sink;
  ASSERT_GT(client->watcher()->Watch("k", sink.Callback(), {}), 0);
  // Another client writes, so that nothing but the watcher itself learns that
  // its token is no longer accepted.
  auto writer = Builder("etcd", etcd.endpoint()).NewClient();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->kv()->Put("k", "before").Get().error.Ok());

  // etcd keeps its simple tokens in memory: after a restart the cached token
  // is refused everywhere, the watch stream included.
  etcd.Kill();
  ASSERT_TRUE(etcd.Restart());
  PutResult put = writer->kv()->Put("k", "after").Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
  std::vector<std::string> seen;
  for (const auto& event : sink.WaitFor(2)) seen.push_back(event.kv.value.string());
  EXPECT_GE(seen.size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "after"}));
}

// etcd renews a lease without a token: a keep-alive that starts while no
// token is at hand, and the login for one waits on a member that answers
// nothing, starts at once rather than after the login.
TEST(EtcdAuthTest, AKeepAliveNeverWaitsForALogin) {
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  testing::ScopedProgramConfig config(AuthSetting(true));
  RelayedToken held(etcd, 300);
  testing::TcpRelay& relay = held.relay;
  const std::shared_ptr<etcd::AuthToken>& token = held.token;
  ASSERT_TRUE(token->EnableAuth().Ok());
  etcd::EtcdLease lease(held.members, token);
  const LeaseGrantResult granted = lease.Grant(30).Get();
  ASSERT_TRUE(granted.error.Ok()) << granted.error;
  auto renewals = std::make_shared<testing::ResultLog>();
  ASSERT_TRUE(lease.KeepAlive(granted.id, renewals->Receiver()).Ok());
  // The member hangs at the next renewal; etcd has refused the token.
  ASSERT_TRUE(relay.HoldAtNextRequest(std::chrono::seconds(60), testing::TcpRelay::Pings::kAnswered));
  token->Reset();
  auto started = std::async(std::launch::async, [&] { return lease.KeepAlive(42, [](const LeaseKeepAliveResult&) {}); });
  if (started.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    EXPECT_TRUE(started.get().Ok());
  } else {
    ADD_FAILURE() << "the keep-alive waited for the login";
  }
  relay.Release();
}

// A token goes on being used past its due moment while the login that
// replaces it waits on a member that answers nothing.
TEST(EtcdAuthTest, ATokenIsUsedPastItsDueMomentWhileItsReplacementWaits) {
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  testing::ScopedProgramConfig config(AuthSetting(true));
  RelayedToken held(etcd, 9);  // due after 3 s, used for 6 s
  testing::TcpRelay& relay = held.relay;
  etcd::AuthToken& token = *held.token;
  ASSERT_TRUE(token.EnableAuth().Ok());
  std::string first;
  ASSERT_TRUE(token.Get(etcd::AuthToken::Clock::now() + std::chrono::seconds(30), &first).Ok());

  // Renewed once it is due, its replacement's login hangs.
  relay.ArmHold(testing::TcpRelay::Pings::kAnswered, "root");
  std::string seen;
  Error error;
  ASSERT_TRUE(testing::PollUntil([&] {
    token.RenewIfDue();
    return relay.AwaitHold(std::chrono::milliseconds(0));
  }));
  EXPECT_EQ(token.Peek(&seen, &error), etcd::AuthToken::State::kReady);
  EXPECT_EQ(seen, first);
  relay.Release();
}

// A login that waits on a member that answers nothing goes to the next
// member, as a call does.
TEST(EtcdAuthTest, ALoginThatWaitsOnAHungMemberGoesToTheNext) {
  testing::EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.Start()) << etcd.Report();
  std::vector<std::unique_ptr<testing::TcpRelay>> relays;
  std::vector<std::string> targets;
  for (size_t i = 0; i < etcd.size(); ++i) {
    relays.push_back(std::make_unique<testing::TcpRelay>(etcd.member(i).client_port()));
    targets.push_back(relays.back()->endpoint());
  }
  testing::ScopedProgramConfig config(AuthSetting(true));
  const ClientConf conf = Builder("etcd", etcd.endpoints()).conf();
  auto members = std::make_shared<etcd::EtcdMembers>(targets, grpc::ChannelArguments());
  etcd::AuthToken token(members, LoginOptions(conf, true));
  ASSERT_TRUE(token.EnableAuth().Ok());
  const size_t first = members->Current().index;
  relays[first]->ArmHold(testing::TcpRelay::Pings::kAnswered, "root");
  std::string value;
  const Error got = token.Get(etcd::AuthToken::Clock::now() + std::chrono::seconds(30), &value);
  EXPECT_TRUE(got.Ok()) << got;
  EXPECT_FALSE(value.empty());
  EXPECT_TRUE(relays[first]->AwaitHold(std::chrono::milliseconds(0))) << "the login never reached the member";
  EXPECT_NE(members->Current().index, first);
  relays[first]->Release();
}

// A client of a three-member etcd with authentication on, whose token is due
// every second: the member it uses hangs (its transport still answering
// gRPC's pings, so no connection ever breaks) just as a login reaches it.
// A login that waits on the hung member holds nothing: a call in the hang is
// answered by another member, and the lease's keep-alive goes on there.
TEST(EtcdAuthTest, AMemberThatHangsWhenTheTokenIsDueCostsWhatAnyHangCosts) {
  testing::EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.Start()) << etcd.Report();
  std::vector<std::unique_ptr<testing::TcpRelay>> relays;
  std::string endpoints;
  for (size_t i = 0; i < etcd.size(); ++i) {
    relays.push_back(std::make_unique<testing::TcpRelay>(etcd.member(i).client_port()));
    endpoints += (i > 0 ? "," : "") + relays.back()->endpoint();
  }
  testing::ScopedProgramConfig config(AuthSetting(true));
  // A token is used for two thirds of its lifetime, and replaced from a
  // third on: with 3 s, a login is due every second.
  auto client = Builder("etcd", endpoints).AuthTokenTTL(3).NewClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->kv()->Put("k", "before").Get().error.Ok());
  const LeaseGrantResult lease = client->Grant(6).Get();
  ASSERT_TRUE(lease.error.Ok()) << lease.error;
  auto renewals = std::make_shared<testing::ResultLog>();
  ASSERT_TRUE(client->KeepAlive(lease.id, renewals->Receiver()).Ok());
  ASSERT_TRUE(renewals->WaitForRenewals(1));
  size_t hung = relays.size();
  for (size_t i = 0; i < relays.size(); ++i) {
    if (relays[i]->connections() > 0) hung = i;
  }
  ASSERT_LT(hung, relays.size());

  // It hangs at the next login (the request that carries the user's name),
  // which a call starts once the token is due.
  relays[hung]->ArmHold(testing::TcpRelay::Pings::kAnswered, "root");
  ASSERT_TRUE(testing::PollUntil([&] {
    client->kv()->Put("k", "until-due").Get();
    return relays[hung]->AwaitHold(std::chrono::milliseconds(0));
  }));
  const auto hung_at = std::chrono::steady_clock::now();
  // The lease goes on on another member, past the end of the token's use.
  EXPECT_TRUE(renewals->WaitForRenewalSentFrom(hung_at + std::chrono::seconds(3)));
  // A call now needs a token whose login began in the hang.
  auto put = std::async(std::launch::async, [&] { return client->kv()->Put("k", "in-hang").Get(); });
  if (put.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    EXPECT_TRUE(put.get().error.Ok());
  } else {
    ADD_FAILURE() << "a call waited on the hung member's login";
  }
  EXPECT_EQ(testing::ResultLog::Ends(renewals->results()), 0);
  EXPECT_GT(relays[hung]->connections(), 0u) << "the hung member's connections broke";
  relays[hung]->Release();  // what still waits on it ends
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
