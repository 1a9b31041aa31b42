/*
 * Forwards lease and lock operations to the parts this client holds and answers itself for a part
 * that is missing. Callers then get a not-implemented error, directly or in a future that is
 * already ready, instead of a null dereference. The KV batch defaults answer the same way.
 */
#include "common/coordinator/client.h"

#include "common/error_code.h"

namespace dovex::orvo::common::coordinator {

namespace {

// The product's code for an operation a backend does not offer.
constexpr int kNotOffered = error::NET_ERR_FUNC_NOT_IMPLEMENTED_SERVER;

// T must be default-constructible and have an error member; its other fields keep their defaults.
template <typename T>
future::Future<T> NotOffered() {
  T result;
  result.error = Error(kNotOffered);
  return future::MakeReadyFuture(std::move(result));
}

}  // namespace

// The explicit resets fix the release order whatever the members' declaration order: while one
// part is let go, those after it are still held.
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

// Without a lease part the receiver is dropped uncalled, and the returned Error is the only sign.
Error Client::KeepAlive(int64_t lease_id, std::function<void(const LeaseKeepAliveResult&)> receiver) {
  return lease_ ? lease_->KeepAlive(lease_id, std::move(receiver)) : Error(kNotOffered);
}

// lease_ stays set after Close, so later lease calls are still forwarded to it.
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
  // The arguments are ignored, so nothing has been stored when this error comes back.
  return NotOffered<BatchPutResult>();
}

future::Future<BatchGetResult> KV::BatchGet(const std::vector<Slice<unsigned char>>&,
                                            std::initializer_list<OpOption>) {
  return NotOffered<BatchGetResult>();
}

}  // namespace dovex::orvo::common::coordinator
