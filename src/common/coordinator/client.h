// Front door of the coordination library: a Builder names a backend and the
// store's endpoints and makes a Client, which owns the backend's key-value,
// watch, lease and lock components and makes leader elections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/election.h"
#include "common/coordinator/error.h"
#include "common/coordinator/future.h"
#include "common/coordinator/kv.h"
#include "common/coordinator/lease.h"
#include "common/coordinator/lock.h"
#include "common/coordinator/txn.h"
#include "common/coordinator/watcher.h"

namespace dovex::orvo::common::coordinator {

// Settings handed to a backend factory.
struct ClientConf {
  std::string endpoints;      // etcd: comma-separated host:port items, optional scheme prefix
  std::string load_balancer;  // gRPC load-balancing policy; empty keeps gRPC's default
  std::string user;
  std::string password;
  int32_t auth_token_ttl = 300;  // seconds a store token is assumed to live
  bool enable_auth = false;      // turn the store's authentication on
  // The largest request the store takes (etcd's --max-request-bytes); the
  // client sends nothing larger (a request's own framing aside). 0: no limit
  // of the client's own.
  int64_t max_request_bytes = 0;
  // Inputs of the store password derivation and its AES-128 key and IV. Every
  // program that shares one etcd cluster must use the same values; the
  // Builder reads them from the configuration.
  std::string auth_pass;
  std::string auth_pass_mask;
  std::string auth_aes_key;
  std::string auth_aes_iv;
};

// The client of one backend. Components deliver results through futures on
// their own threads; operations may be called from any thread.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Deletes the components in the order lock, lease, watcher, key-value.
  virtual ~Client();

  // A new leader-election object for name whose campaigns hold lease_id; the
  // caller owns it. Empty when the backend offers no elections.
  virtual std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease_id) = 0;
  // Runs up to n completions on the calling thread and returns how many ran;
  // backends that complete on their own threads return 0.
  virtual int Completion(int n) { return 0; }

  // The key-value and watch components (Put, Get, Delete... are called on the
  // key-value component itself).
  KV* kv() const { return kv_.get(); }
  Watcher* watcher() const { return watcher_.get(); }

  std::unique_ptr<Txn> BeginTxn() { return kv_->BeginTxn(); }
  future::Future<OpResult> Do(const Op& op) { return kv_->Do(op); }

  Error CloseWatch(int64_t watch_id) { return watcher_->Close(watch_id); }
  Error CloseWatch() { return watcher_->Close(); }
  Error WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback,
                 void* context) {
    return watcher_->WatchKey(key, cookie, callback, context);
  }
  Error CancelWatch(const std::string& key, const std::string& cookie) {
    return watcher_->CancelWatch(key, cookie);
  }
  Error ListWatch(const std::string& key, std::vector<std::string>* clients) {
    return watcher_->ListWatch(key, clients);
  }
  Error NotifyKeyWatcher(const std::string& key, const void* data, int length,
                         WatchEvent::EventType type, NotifyCallback callback, void* context) {
    return watcher_->NotifyKeyWatcher(key, data, length, type, callback, context);
  }

  // Lease and lock operations; a backend without the component answers with
  // code 11834 (not offered).
  future::Future<LeaseGrantResult> Grant(int64_t ttl_seconds);
  future::Future<LeaseRevokeResult> Revoke(int64_t lease_id);
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t lease_id);
  future::Future<LeaseLeasesResult> Leases();
  Error KeepAlive(int64_t lease_id, std::function<void(const LeaseKeepAliveResult&)> receiver);
  Error CloseLease();
  future::Future<LockResult> AcquireLock(const Slice<unsigned char>& name, int64_t ttl_seconds,
                                         std::function<void(const std::string&, int)> callback);
  future::Future<UnlockResult> Unlock(const Slice<unsigned char>& key);

 protected:
  Client() = default;

  std::unique_ptr<KV> kv_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Lease> lease_;
  std::unique_ptr<Lock> lock_;
};

// Collects the settings of a client and makes it.
class Builder {
 public:
  // Reads coordinator_enable_auth and the store secrets from the program's own
  // configuration file (common::ProgramConfigFile()).
  Builder(std::string type, std::string endpoints);

  Builder& UserAuth(std::string user, std::string password);
  Builder& AuthTokenTTL(int seconds);
  Builder& LoadBalancer(std::string policy);
  Builder& MaxRequestBytes(int64_t bytes);

  const ClientConf& conf() const { return conf_; }

  // A client of the builder's type ("etcd" or "orvo"), or empty when the type is unknown
  // or the backend could not be set up (the backend logs why). Blocks while
  // the backend settles authentication.
  std::shared_ptr<Client> NewClient();
  // The same; when the backend tells why it could not be set up (etcd refused
  // its login), *failure says so in words for an operator.
  std::shared_ptr<Client> NewClient(std::string* failure);

 private:
  std::string type_;
  ClientConf conf_;
};

}  // namespace dovex::orvo::common::coordinator
