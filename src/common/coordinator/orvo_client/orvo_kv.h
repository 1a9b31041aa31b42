// The key-value component of the key-value service backend: each operation
// becomes asynchronous KvService calls to the index servers of its keys'
// slots, and the replies complete the operation's future.
#pragma once

#include <memory>

#include "common/coordinator/kv.h"

namespace dovex::orvo::common::coordinator::orvoclient {

class OrvoServiceStub;

// Every key is routed by the hash of the key under the current slot view; a
// batch sends one request per slot among its keys. Failures arrive in the
// result's error: 13000 for an empty key or list, -13602 "index server shard
// not found" when no index server serves a key's slot, -12308 "connect fail"
// when a call failed, otherwise the index server's own code and message.
// Calls in flight keep the service stub alive.
class OrvoKV : public KV {
 public:
  explicit OrvoKV(std::shared_ptr<OrvoServiceStub> stub);

  // The options are not read. The result's prev_kv is the record the index
  // server answers with; an answer without a record is a failure (-13310).
  future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                std::initializer_list<OpOption> opts = {}) override;
  // Of the options only WithPrevKV counts. The records come in the order of
  // the slots' first keys, each slot's in its answer's order; when any slot's
  // request fails, the result holds the first failure and no record.
  future::Future<BatchPutResult> BatchPut(const std::vector<KeyValue>& kvs,
                                          std::initializer_list<OpOption> opts = {}) override;
  // A key, a range or a prefix: one call to the index server of the start
  // key's slot.
  future::Future<RangeResult> Get(const Slice<unsigned char>& key,
                                  std::initializer_list<OpOption> opts = {}) override;
  // Not offered here: an invalid future.
  future::Future<RangeResult> GetKeyRevisions(const Slice<unsigned char>& key, int limit,
                                              std::initializer_list<OpOption> opts = {}) override;
  // The options are not read; records as BatchPut's, as the servers hold them.
  future::Future<BatchGetResult> BatchGet(const std::vector<Slice<unsigned char>>& keys,
                                          std::initializer_list<OpOption> opts = {}) override;
  future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                           std::initializer_list<OpOption> opts = {}) override;
  // Complete at once with code 1, "Do not implement".
  future::Future<CompactResult> Compact(int revision, std::initializer_list<CompactOption> opts = {}) override;
  // Not offered here: an invalid future.
  future::Future<OpResult> Do(const Op& op) override;
  // No transactions here: null.
  std::unique_ptr<Txn> BeginTxn() override;

 private:
  std::shared_ptr<OrvoServiceStub> stub_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
