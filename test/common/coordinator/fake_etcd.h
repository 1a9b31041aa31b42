// An in-process stand-in for etcd's KV and Auth services on a loopback port,
// for answers that a real etcd cannot be made to give on demand: scripted
// failures, token refusals, read-backs that show another value.
#pragma once

#include <grpcpp/server.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "etcdserverpb/rpc.grpc.pb.h"

namespace dovex::orvo::testing {

// The "token" metadata of a call, empty when none.
std::string TokenOf(grpc::ServerContext* context);

class FakeEtcd {
 public:
  // auth_on: the Auth service reports authentication on and hands out tokens
  // "token-1", "token-2"... for every login. extra: further services served on
  // the same port (not owned; they must outlive the fake).
  explicit FakeEtcd(bool auth_on = false, const std::vector<grpc::Service*>& extra = {});
  ~FakeEtcd();
  FakeEtcd(const FakeEtcd&) = delete;
  FakeEtcd& operator=(const FakeEtcd&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next calls of method ("Put", "Range", "DeleteRange", "Txn",
  // "Authenticate") answer
  // with these statuses, in order, before the method behaves normally again.
  void FailNext(const std::string& method, std::vector<grpc::Status> failures);
  // Replaces the normal answer of Range.
  void SetRangeAnswer(std::function<grpc::Status(const etcdserverpb::RangeRequest&,
                                                 etcdserverpb::RangeResponse*)> answer);

  int calls(const std::string& method);
  int logins();  // successful ones
  // The "token" metadata of the last call of method, empty when none.
  std::string last_token(const std::string& method);

 private:
  class KVService;
  class AuthService;

  // A scripted failure for method, or OK; records the call and its token.
  grpc::Status Enter(const std::string& method, grpc::ServerContext* context);

  std::mutex mutex_;
  std::map<std::string, std::vector<grpc::Status>> failures_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::pair<std::string, int64_t>> store_;  // value, mod revision
  int64_t revision_ = 1;
  int logins_ = 0;
  bool auth_on_;
  std::function<grpc::Status(const etcdserverpb::RangeRequest&, etcdserverpb::RangeResponse*)> range_answer_;
  std::unique_ptr<KVService> kv_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace dovex::orvo::testing
