// A member of a test's etcd cluster cut off from its peers gives its leader
// up while the others keep theirs, answers its clients from its own copy all
// the while, and follows the leader again once it hears its peers: what the
// client's member watch relies on.
#include "etcd_cluster.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "etcdserverpb/rpc.grpc.pb.h"

namespace dovex::orvo::testing {
namespace {

// A read of member `member` that it answers from its own copy
// (serializable), or only once its raft leader confirmed it.
grpc::Status Read(EtcdServer& member, bool serializable) {
  auto stub = etcdserverpb::KV::NewStub(grpc::CreateChannel(member.endpoint(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  etcdserverpb::RangeRequest request;
  request.set_key("k");
  request.set_serializable(serializable);
  etcdserverpb::RangeResponse response;
  return stub->Range(&context, request, &response);
}

bool Await(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(EtcdClusterTest, AMemberCutOffFromItsPeersLosesItsLeaderAndFindsItAgain) {
  EtcdCluster etcd(3, EtcdCluster::Options{{}, true});
  ASSERT_TRUE(etcd.Start()) << etcd.Report();
  const int leader = etcd.RaftLeader();
  ASSERT_GE(leader, 0) << etcd.Report();
  const size_t cut = (static_cast<size_t>(leader) + 1) % 3;
  etcd.CutOff(cut);
  EXPECT_TRUE(Await([&] { return etcd.SaysNoLeader(cut); })) << etcd.Report();
  // It still answers its clients from its own copy, and without its leader
  // what needs it is not answered: it waits past the deadline, or etcd
  // gives up on it with an error of its own first.
  EXPECT_TRUE(Await([&] { return Read(etcd.member(cut), true).ok(); }));
  const grpc::Status linearizable = Read(etcd.member(cut), false);
  EXPECT_FALSE(linearizable.ok());
  std::cout << "a linearizable read without a leader: " << linearizable.error_code() << " "
            << linearizable.error_message() << std::endl;
  // The others have one (a busy machine may have them elect it again).
  EXPECT_TRUE(Await([&] { return etcd.HasLeader((cut + 1) % 3); })) << etcd.Report();
  EXPECT_TRUE(Await([&] { return etcd.HasLeader((cut + 2) % 3); })) << etcd.Report();
  etcd.Reconnect();
  EXPECT_TRUE(Await([&] { return etcd.HasLeader(cut); })) << etcd.Report();
}

}  // namespace
}  // namespace dovex::orvo::testing
