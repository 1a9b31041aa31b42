// The key-value component of the key-value service backend: each operation
// becomes asynchronous KvService calls to the index servers of its keys'
// slots, and the replies complete the operation's future.
#pragma once

#include <functional>
#include <memory>

#include "common/coordinator/kv.h"
#include "common/error.h"

namespace orvorpcpb {
class KvBatchPutRequest;
class KvBatchPutResponse;
class KvRangeGetRequest;
class KvRangeGetResponse;
class KvBatchGetRequest;
class KvBatchGetResponse;
class KvRangeDeleteRequest;
class KvRangeDeleteResponse;
}  // namespace orvorpcpb

namespace dovex::orvo::rpc {
class Controller;
}

namespace dovex::orvo::common::coordinator::orvoclient {

class OrvoServiceStub;

// Every call is one request to the index server of the view's first shard,
// the slot every client of the cluster sends every key to; a batch is one
// request. Failures arrive in the result's error: 13000 for an empty key or
// list, -13602 "index server shard not found" when no index server serves the
// slot, -12308 "connect fail" when a call failed, otherwise the index
// server's own code and message. Calls in flight keep the service stub alive.
// The revision of Put, BatchPut and BatchGet results stays 0; Get and Delete
// take the answer's.
class OrvoKV : public KV {
 public:
  explicit OrvoKV(std::shared_ptr<OrvoServiceStub> stub);

  // The options are not read. The result's prev_kv is the first record the
  // index server answers with; an answer without a record is a success with
  // an empty prev_kv.
  future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                std::initializer_list<OpOption> opts = {}) override;
  // Of the options only WithPrevKV counts. The records come in the answer's
  // order; a failed batch holds no record.
  future::Future<BatchPutResult> BatchPut(const std::vector<KeyValue>& kvs,
                                          std::initializer_list<OpOption> opts = {}) override;
  // A key, a range or a prefix: one call to the index server of the start
  // key's slot.
  future::Future<RangeResult> Get(const Slice<unsigned char>& key,
                                  std::initializer_list<OpOption> opts = {}) override;
  // Not offered here: an invalid future.
  future::Future<RangeResult> GetKeyRevisions(const Slice<unsigned char>& key, int limit,
                                              std::initializer_list<OpOption> opts = {}) override;
  // The options are not read; the records the server answers with, in its
  // order.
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
  // The end of one call: its status (0 after an answer, -12308 after a failed
  // call, -13602 when nothing was sent; reply and cntl are then null).
  template <typename Response>
  using Done = std::function<void(const common::Error& status, const Response* reply, const rpc::Controller* cntl)>;

  // The request paths, one per KvService method: each sends request to the
  // index server of slot without waiting and returns 0, or runs done at once
  // and returns -13602 when no index server serves slot.
  common::Error batch_put_impl_rpc(orvorpcpb::KvBatchPutRequest&& request, int32_t slot,
                                   Done<orvorpcpb::KvBatchPutResponse> done);
  common::Error range_get_impl_rpc(orvorpcpb::KvRangeGetRequest&& request, int32_t slot,
                                   Done<orvorpcpb::KvRangeGetResponse> done);
  common::Error batch_get_impl_rpc(orvorpcpb::KvBatchGetRequest&& request, int32_t slot,
                                   Done<orvorpcpb::KvBatchGetResponse> done);
  common::Error range_delete_impl_rpc(orvorpcpb::KvRangeDeleteRequest&& request, int32_t slot,
                                      Done<orvorpcpb::KvRangeDeleteResponse> done);

  std::shared_ptr<OrvoServiceStub> stub_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
