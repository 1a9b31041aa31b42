// The Builder and its table of backends by type name.
#include <map>

#include "common/configs.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/orvo_client/orvo_client.h"
#include "common/perf_clock.h"
#include "common/program_config_file.h"

namespace dovex::orvo::common::coordinator {

namespace {

using Factory = std::function<std::shared_ptr<Client>(const ClientConf&, std::string* failure)>;

const std::map<std::string, Factory>& Factories() {
  // Names are matched exactly. The etcd entry hands the failure pointer on, while the orvo entry
  // ignores it.
  static const std::map<std::string, Factory> factories = {
      {"etcd", [](const ClientConf& conf, std::string* failure) -> std::shared_ptr<Client> {
         return etcd::NewClient(conf, failure);
       }},
      {"orvo", [](const ClientConf& conf, std::string*) { return orvoclient::NewClient(conf); }},
  };
  return factories;
}

}  // namespace

// Reads a file, so construction can throw on a malformed one. The type is only stored here; an
// unknown name shows up in NewClient.
Builder::Builder(std::string type, std::string endpoints) : type_(std::move(type)) {
  conf_.endpoints = std::move(endpoints);
  // The program's own configuration file, whatever file it was started with.
  common::Configs configs("coordinator");
  configs.ReadConfFile(common::ProgramConfigFile());
  // The settings are copied out of the local Configs, so later edits to the file do not reach this
  // builder.
  conf_.enable_auth = configs.coordinator_enable_auth;
  conf_.auth_pass = configs.coordinator_auth_pass;
  conf_.auth_pass_mask = configs.coordinator_auth_pass_mask;
  conf_.auth_aes_key = configs.coordinator_auth_aes_key;
  conf_.auth_aes_iv = configs.coordinator_auth_aes_iv;
}

// Like the other setters, this only changes conf_ and returns the builder for chaining; what
// counts is the state of conf_ when NewClient runs.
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

Builder& Builder::MaxRequestBytes(int64_t bytes) {
  conf_.max_request_bytes = bytes;
  return *this;
}

std::shared_ptr<Client> Builder::NewClient() { return NewClient(nullptr); }

// An unknown type gives null and leaves *failure untouched, so a null result does not imply a
// reason text.
std::shared_ptr<Client> Builder::NewClient(std::string* failure) {
  const auto& factories = Factories();
  auto it = factories.find(type_);
  if (it == factories.end()) return nullptr;
  common::PerfClock::Init();  // once per process
  // conf_ is passed by const reference, not moved, so the same builder can create further clients.
  return it->second(conf_, failure);
}

}  // namespace dovex::orvo::common::coordinator
