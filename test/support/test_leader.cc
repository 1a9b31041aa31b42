/*
 * Runs quarnel masters as child processes against one etcd and reads or writes the records they
 * keep in it. The etcd and its client are function-local statics, so every test in the program
 * shares their keys, and a failed start is remembered rather than retried. Start calls Launch,
 * which fills in the endpoint and may retry, and Launch calls StartOnce, which spawns one master
 * and watches its output and exit. Failures come back as null or false with the text in *failure,
 * which callers must supply.
 */
#include "test_leader.h"

#include <signal.h>

#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "etcd_server.h"

namespace dovex::orvo::testing {

namespace coord = common::coordinator;

EtcdServer* TestLeader::SharedEtcd() {
  // Stopped, and its directory removed, when the program exits.
  static const std::unique_ptr<EtcdServer> etcd = [] {
    auto server = std::make_unique<EtcdServer>();
    // On failure the server object dies with the lambda and the static stays null, which every
    // user below has to check.
    return server->Start() ? std::move(server) : nullptr;
  }();
  return etcd.get();
}

std::shared_ptr<coord::Client> TestLeader::EtcdClient() {
  static std::shared_ptr<coord::Client> client =
      SharedEtcd() != nullptr ? coord::Builder("etcd", SharedEtcd()->endpoint()).NewClient()
                              : nullptr;
  return client;
}

std::string TestLeader::Stored(const std::string& key) {
  auto client = EtcdClient();
  // An empty result can also mean that etcd never started, so it does not prove the key absent.
  if (client == nullptr) return "";
  coord::RangeResult r = client->kv()->Get(key).Get();
  return r.kvs.empty() ? std::string() : r.kvs.front().value.string();
}

bool TestLeader::Store(const std::string& key, const std::string& value) {
  auto client = EtcdClient();
  return client != nullptr && client->kv()->Put(key, value).Get().error.Ok();
}

bool TestLeader::ClearKeys(const std::string& prefix) {
  auto client = EtcdClient();
  return client != nullptr &&
         client->kv()->Delete(prefix, {coord::OpOption::WithPrefix()}).Get().error.Ok();
}

std::map<std::string, std::string> TestLeader::StoredUnder(const std::string& prefix) {
  std::map<std::string, std::string> records;
  auto client = EtcdClient();
  if (client == nullptr) return records;
  coord::RangeResult r = client->kv()->Get(prefix, {coord::OpOption::WithPrefix()}).Get();
  for (const auto& kv : r.kvs) records[kv.key.string()] = kv.value.string();
  return records;
}

std::unique_ptr<MasterProcess> TestLeader::Start(const std::string& binary,
                                                 MasterProcess::Options options,
                                                 std::string* failure,
                                                 std::chrono::milliseconds deadline) {
  int ended = -1;
  auto master = Launch(binary, std::move(options), &ended, failure, deadline);
  // A null master already has its reason in *failure from Launch; a negative status means it
  // serves. Only an early exit is turned into a failure here.
  if (master == nullptr || ended < 0) return master;
  *failure = "the master ended with status " + std::to_string(ended) + ":\n" + master->Output();
  return nullptr;
}

std::unique_ptr<MasterProcess> TestLeader::Launch(const std::string& binary,
                                                  MasterProcess::Options options, int* ended,
                                                  std::string* failure,
                                                  std::chrono::milliseconds deadline) {
  if (options.etcd_endpoint.empty()) {
    if (SharedEtcd() == nullptr) {
      *failure = "the test etcd did not start";
      return nullptr;
    }
    options.etcd_endpoint = SharedEtcd()->endpoint();
  }
  options.binary = binary;
  // A port picked free can be taken by another test's process before the
  // master listens on it; then the master ends, and another port is tried.
  const int kAttempts = options.port == 0 ? 3 : 1;
  for (int attempt = 1;; ++attempt) {
    auto master = StartOnce(options, ended, failure, deadline);
    if (master == nullptr || *ended < 0 || attempt == kAttempts ||
        master->Output().find("Address already in use") == std::string::npos) {
      return master;
    }
  }
}

std::unique_ptr<MasterProcess> TestLeader::StartOnce(const MasterProcess::Options& options,
                                                     int* ended, std::string* failure,
                                                     std::chrono::milliseconds deadline) {
  *ended = -1;
  auto master = std::make_unique<MasterProcess>(options);
  if (!master->Start()) {
    *failure = "the master could not be spawned";
    return nullptr;
  }
  // Serving, or ended: the first of the two decides.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    // Output is looked at before the exit, so a master that printed the line and then ended still
    // counts as serving, with *ended left at -1.
    if (master->Output().find("Quarnel service started.") != std::string::npos) return master;
    // This wait also paces the loop, at up to 20 ms a round.
    if (master->WaitExit(std::chrono::milliseconds(20), ended)) return master;
  }
  *failure = "the master did not serve in time:\n" + master->Output();
  return nullptr;
}

bool TestLeader::Stop(MasterProcess& master, std::string* failure,
                      std::chrono::milliseconds deadline) {
  master.Signal(SIGINT);
  int status = -1;
  if (!master.WaitExit(deadline, &status)) {
    *failure = "the master did not end in time:\n" + master.Output();
    return false;
  }
  // Ending in time is not enough: a nonzero status fails too.
  if (status != 0) {
    *failure = "the master ended with status " + std::to_string(status) + ":\n" + master.Output();
    return false;
  }
  return true;
}

}  // namespace dovex::orvo::testing
