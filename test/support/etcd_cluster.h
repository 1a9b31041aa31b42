// An etcd cluster of several members for tests, each member an EtcdServer on
// free loopback ports of its own, so that one can be stalled (SIGSTOP),
// killed or started again while the others serve, or, with its peers'
// traffic relayed, cut off from its peers while it still answers its
// clients. The members are killed when the thread that started them ends:
// call Start from the test's main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "etcd_server.h"
#include "tcp_relay.h"

namespace dovex::orvo::testing {

class EtcdCluster {
 public:
  struct Options {
    EtcdServer::Options member;  // every member's
    bool relay_peers = false;    // every member reaches the others through relays (CutOff)
  };
  explicit EtcdCluster(size_t members) : EtcdCluster(members, Options()) {}
  EtcdCluster(size_t members, const Options& options);
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts every member and waits until each answers a read; false (with
  // Report() on standard error) when one did not.
  bool Start();

  size_t size() const { return members_.size(); }
  EtcdServer& member(size_t index) { return *members_[index]; }
  // "127.0.0.1:p0,127.0.0.1:p1,...", the client listeners in member order.
  std::string endpoints() const;

  // Every member's Report().
  std::string Report();

  // Member `index` from now on sends nothing to its peers and hears nothing
  // from them, its connections to them left open (their packets dropped),
  // while it answers its clients: a network partition of one member. Needs
  // relay_peers. Reconnect ends every cut.
  void CutOff(size_t index);
  // The same between members a and b only.
  void CutLink(size_t a, size_t b);
  void Reconnect();

  // The index of etcd's raft leader as the members tell, waiting out an
  // election under way or a member slow to tell (-1: none told within 30 s).
  int RaftLeader();
  // Whether member `index` says it has a raft leader.
  bool HasLeader(size_t index);
  // Whether member `index` says it has none (a member that does not answer
  // says neither).
  bool SaysNoLeader(size_t index);
  // Hands etcd's raft leadership to member `to` (etcdctl move-leader through
  // the current leader); false when that failed.
  bool MoveLeader(size_t to);

 private:
  // What `etcdctl <words>` printed on member `index`; "" when it failed.
  std::string Etcdctl(size_t index, const std::string& words);
  // The raft leader's id as member `index` tells it ("0": none; "": no
  // answer), and the member's own id in *member_id.
  std::string MemberLeader(size_t index, std::string* member_id);

  const Options options_;
  std::vector<std::unique_ptr<EtcdServer>> members_;
  std::vector<std::unique_ptr<TcpRelay>> peer_relays_;  // relay i reaches member i's peer port

};

}  // namespace dovex::orvo::testing
