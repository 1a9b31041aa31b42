#include "common/coordinator/client.h"

#include <map>

#include "common/configs.h"
#include "common/error_code.h"
#include "common/perf_clock.h"
#include "common/program_config_file.h"
#include "common/coordinator/etcd/etcd_client.h"

namespace dovex::orvo::common::coordinator {

namespace {

// The product's code for an operation a backend does not offer.
constexpr int kNotOffered = error::NET_ERR_FUNC_NOT_IMPLEMENTED_SERVER;

template <typename T>
future::Future<T> NotOffered() {
  T result;
  result.error = Error(kNotOffered);
  return future::MakeReadyFuture(std::move(result));
}

using Factory = std::function<std::shared_ptr<Client>(const ClientConf&)>;

const std::map<std::string, Factory>& Factories() {
  static const std::map<std::string, Factory> factories = {
      {"etcd", [](const ClientConf& conf) -> std::shared_ptr<Client> { return etcd::NewClient(conf); }},
  };
  return factories;
}

}  // namespace

Client::~Client() {
  lock_.reset();
  lease_.reset();
  watcher_.reset();
  kv_.reset();
}

future::Future<LeaseGrantResult> Client::Grant(int64_t ttl_seconds) {
  return lease_ ? lease_->Grant(ttl_seconds) : NotOffered<LeaseGrantResult>();
}

future::Future<LeaseRevokeResult> Client::Revoke(int64_t lease_id) {
  return lease_ ? lease_->Revoke(lease_id) : NotOffered<LeaseRevokeResult>();
}

future::Future<LeaseTimeToLiveResult> Client::TimeToLive(int64_t lease_id) {
  return lease_ ? lease_->TimeToLive(lease_id) : NotOffered<LeaseTimeToLiveResult>();
}

future::Future<LeaseLeasesResult> Client::Leases() {
  return lease_ ? lease_->Leases() : NotOffered<LeaseLeasesResult>();
}

Error Client::KeepAlive(int64_t lease_id, std::function<void(const LeaseKeepAliveResult&)> receiver) {
  return lease_ ? lease_->KeepAlive(lease_id, std::move(receiver)) : Error(kNotOffered);
}

Error Client::CloseLease() { return lease_ ? lease_->Close() : Error(kNotOffered); }

future::Future<LockResult> Client::AcquireLock(const Slice<unsigned char>& name, int64_t ttl_seconds,
                                               std::function<void(const std::string&, int)> callback) {
  return lock_ ? lock_->AcquireLock(name, ttl_seconds, callback) : NotOffered<LockResult>();
}

future::Future<UnlockResult> Client::Unlock(const Slice<unsigned char>& key) {
  return lock_ ? lock_->Unlock(key) : NotOffered<UnlockResult>();
}

// The KV defaults for the batch operations, which no backend of etcd offers.
future::Future<BatchPutResult> KV::BatchPut(const std::vector<KeyValue>&,
                                            std::initializer_list<OpOption>) {
  return NotOffered<BatchPutResult>();
}

future::Future<BatchGetResult> KV::BatchGet(const std::vector<Slice<unsigned char>>&,
                                            std::initializer_list<OpOption>) {
  return NotOffered<BatchGetResult>();
}

Builder::Builder(std::string type, std::string endpoints) : type_(std::move(type)) {
  conf_.endpoints = std::move(endpoints);
  // The program's own configuration file, whatever file it was started with.
  common::Configs configs("coordinator");
  configs.ReadConfFile(common::ProgramConfigFile());
  conf_.enable_auth = configs.coordinator_enable_auth;
  conf_.auth_pass = configs.coordinator_auth_pass;
  conf_.auth_pass_mask = configs.coordinator_auth_pass_mask;
  conf_.auth_aes_key = configs.coordinator_auth_aes_key;
  conf_.auth_aes_iv = configs.coordinator_auth_aes_iv;
}

Builder& Builder::UserAuth(std::string user, std::string password) {
  conf_.user = std::move(user);
  conf_.password = std::move(password);
  return *this;
}

Builder& Builder::AuthTokenTTL(int seconds) {
  conf_.auth_token_ttl = seconds;
  return *this;
}

Builder& Builder::LoadBalancer(std::string policy) {
  conf_.load_balancer = std::move(policy);
  return *this;
}

std::shared_ptr<Client> Builder::NewClient() {
  const auto& factories = Factories();
  auto it = factories.find(type_);
  if (it == factories.end()) return nullptr;
  common::PerfClock::Init();  // once per process
  return it->second(conf_);
}

}  // namespace dovex::orvo::common::coordinator
