// The etcd backend of the key-value component: Put, Get, Delete and
// transactions as asynchronous unary calls of etcd's KV service, completed on
// the component's own completion thread.
//
// An answer worth a retry (a connection failure or an invalid token) never
// reaches the caller: the operation is issued again, as a new call, after a
// short growing pause, until an answer that is not worth a retry arrives. A Put
// is reported done only after the key has been read back.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_txn.h"
#include "common/coordinator/kv.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace dovex::orvo::common::coordinator::etcd {

class EtcdKV : public KV {
 public:
  EtcdKV(std::unique_ptr<etcdserverpb::KV::Stub> stub, std::shared_ptr<AuthToken> token);
  EtcdKV(const EtcdKV&) = delete;
  EtcdKV& operator=(const EtcdKV&) = delete;
  // Waits until every call in flight has completed and its callback has run.
  // No other thread may issue operations meanwhile; transactions from BeginTxn
  // must be committed before.
  ~EtcdKV() override;

  // Success only when etcd accepted the value and a read of the key then shows
  // it, or shows a later write by someone else; a failed read-back passes its
  // own error through; any other read-back gives -1 "Put data check failure.".
  future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                std::initializer_list<OpOption> opts = {}) override;
  future::Future<RangeResult> Get(const Slice<unsigned char>& key,
                                  std::initializer_list<OpOption> opts = {}) override;
  future::Future<RangeResult> GetKeyRevisions(const Slice<unsigned char>& key, int limit,
                                              std::initializer_list<OpOption> opts = {}) override;
  future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                           std::initializer_list<OpOption> opts = {}) override;
  // Not offered: code 1, "Do not implement".
  future::Future<CompactResult> Compact(int revision,
                                        std::initializer_list<CompactOption> opts = {}) override;
  future::Future<OpResult> Do(const Op& op) override;
  std::unique_ptr<Txn> BeginTxn() override;

  // The same operations with their options in a vector.
  future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                const std::vector<OpOption>& opts);
  future::Future<RangeResult> Get(const Slice<unsigned char>& key, const std::vector<OpOption>& opts);
  future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                           const std::vector<OpOption>& opts);

 private:
  future::Future<PutResult> PutAttempt(const Slice<unsigned char>& key,
                                       const Slice<unsigned char>& value,
                                       const std::vector<OpOption>& opts, int attempt);
  future::Future<RangeResult> GetAttempt(const Slice<unsigned char>& key,
                                         const std::vector<OpOption>& opts, int attempt);
  future::Future<DeleteRangeResult> DeleteAttempt(const Slice<unsigned char>& key,
                                                  const std::vector<OpOption>& opts, int attempt);
  future::Future<OpResult> DoAttempt(const Op& op, int attempt);

  // The read-back of a Put that etcd accepted.
  template <typename Holder>
  void CheckPutData(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                    PutResult put, std::shared_ptr<Holder> holder);
  // Issues the next attempt after a pause and forwards its result to holder;
  // at_hand completes holder when the component is shutting down.
  template <typename Result, typename Holder, typename Reissue>
  void Retry(int attempt, std::shared_ptr<Holder> holder, Result at_hand, Reissue reissue);

  std::shared_ptr<KVWindow> window_;
  std::shared_ptr<AuthToken> token_;
  std::thread completion_thread_;
};

}  // namespace dovex::orvo::common::coordinator::etcd
