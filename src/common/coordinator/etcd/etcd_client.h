// Entry point of the etcd backend: one gRPC channel to each member of the
// cluster (etcd_members.h), the authentication settled once, and one
// component per etcd service over them.
#pragma once

#include <memory>
#include <string>

#include "common/coordinator/client.h"

namespace dovex::orvo::common::coordinator::etcd {

class AuthToken;
class EtcdMembers;

// Owns the key-value, watch, lease and lock components over the shared
// members and token holder.
class EtcdClient : public Client {
 public:
  EtcdClient(std::shared_ptr<EtcdMembers> members, std::shared_ptr<AuthToken> auth_token);
  ~EtcdClient() override;

  // A new election object over its own stub of the channel; never empty.
  std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease_id) override;
  int Completion(int) override { return 0; }

  // What further components are built over: the members (a new stub each)
  // and the token holder shared by every component and election.
  const std::shared_ptr<EtcdMembers>& members() const { return members_; }
  const std::shared_ptr<AuthToken>& auth_token() const { return auth_token_; }

 private:
  std::shared_ptr<EtcdMembers> members_;
  std::shared_ptr<AuthToken> auth_token_;
};

// The factory of backend type "etcd": builds the channel, settles
// authentication and logs in once when it is on (blocking), and builds the
// client. Empty on every failure, which is logged; when etcd refused the
// login, *failure (when not null) says so in words for an operator.
std::shared_ptr<EtcdClient> NewClient(const ClientConf& conf, std::string* failure = nullptr);

// Turns "host:port,host:port" (items may carry a scheme prefix, as in
// "ipv4:10.0.0.1:2379") into a gRPC target naming every member, in random
// order: "ipv4:" + items when a prefix was given. False, with out untouched,
// when an item is not host:port or scheme:host:port.
bool shuffle_etcd_uri(const std::string& uri, std::string* out);

}  // namespace dovex::orvo::common::coordinator::etcd
