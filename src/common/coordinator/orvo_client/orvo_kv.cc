/*
 * Turns puts, gets and deletes into one asynchronous call each, to the index server of a single
 * slot, and returns a future for the result. An operation checks its input, takes the slot from
 * its first key, fills a request with that slot and the stub's view version, and sends it through
 * the matching impl_rpc method. The done callback later builds the result from status and reply
 * and completes the promise it shares with the sender. Errors travel inside the result, whether
 * the input was refused, no server was found or the call failed.
 */
#include "common/coordinator/orvo_client/orvo_kv.h"

#include "common/coordinator/orvo_client/kv_call.h"
#include "common/coordinator/orvo_client/kv_convert.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/coordinator/txn.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::orvoclient {

namespace {

using Bytes = Slice<unsigned char>;

// The result of a call refused before anything was sent: an empty key or list.
template <typename Result>
future::Future<Result> InvalidInput() {
  Result result;
  result.error = Error(error::KV_ERR_RECEIVED_INVALID_PARAMETERS);
  // The future is completed already, so a caller handles refused input just as it handles a failed
  // call, by reading the result's error.
  return future::MakeReadyFuture(std::move(result));
}

// What a completion holds of the stub (see KvCallError).
std::weak_ptr<OrvoServiceStub> Weak(const std::shared_ptr<OrvoServiceStub>& stub) { return stub; }

// One sending call's promise, held by the call's done callback until the
// reply (or the missing server) completes it.
template <typename Result>
struct KvRequestContext {
  future::Promise<Result> promise;
};

template <typename Result>
std::shared_ptr<KvRequestContext<Result>> NewKvRequestContext() {
  // The context is shared because the callback is stored in a std::function, which needs a
  // copyable target; each copy of the callback then refers to the same promise.
  return std::make_shared<KvRequestContext<Result>>();
}

// The error of an ended write. A write answered without records and without
// an error code was applied: it is a success with no records, after the
// server's (empty) error is logged as the other answers' errors are.
template <typename Response>
Error WriteError(const std::weak_ptr<OrvoServiceStub>& stub, const common::Error& status, const Response* reply) {
  // reply is null when no index server serves the slot. The status is then -13602, so KvCallError
  // returns before it would read the header.
  Error err = KvCallError(stub, status, reply ? &reply->header() : nullptr, IOErrorHook::kAfterLog);
  // The order of the tests matters: no error means status 0, and only then is reply sure to be
  // there. An answer with code 0 and no records gets the extra line and still returns success.
  if (!err.HasError() && reply->records_size() == 0) {
    ORVO_LOG(indexclient_logger, error) << "response error=" << reply->header().err().code()
                                        << " message=" << reply->header().err().msg();
  }
  return err;
}

// The error of an ended read or delete: the failed call's code reaches the
// stub's HandleIOError before the failure is logged.
template <typename Response>
Error ReadError(const std::weak_ptr<OrvoServiceStub>& stub, const common::Error& status, const Response* reply) {
  // Passes a null header on for a missing server, as WriteError does, but adds no line for an
  // answer without records: a read that finds nothing is logged as no error.
  return KvCallError(stub, status, reply ? &reply->header() : nullptr, IOErrorHook::kBeforeLog);
}

// Passed to SendKvCall as a plain function pointer, so it can carry no state of its own; what
// belongs to one call reaches it through done.
void HandleBatchPutResponse(const rpc::Controller& cntl, const orvorpcpb::KvBatchPutResponse& reply,
                            const KvReplyHandler<orvorpcpb::KvBatchPutResponse>& done) {
  HandleKvResponse(cntl, reply, done);
}

// Runs while the ended call still owns reply, which is destroyed once this returns; done has to
// convert what it keeps before then.
void HandleRangeGetResponse(const rpc::Controller& cntl, const orvorpcpb::KvRangeGetResponse& reply,
                            const KvReplyHandler<orvorpcpb::KvRangeGetResponse>& done) {
  HandleKvResponse(cntl, reply, done);
}

void HandleBatchGetResponse(const rpc::Controller& cntl, const orvorpcpb::KvBatchGetResponse& reply,
                            const KvReplyHandler<orvorpcpb::KvBatchGetResponse>& done) {
  HandleKvResponse(cntl, reply, done);
}

void HandleRangeDeleteResponse(const rpc::Controller& cntl, const orvorpcpb::KvRangeDeleteResponse& reply,
                               const KvReplyHandler<orvorpcpb::KvRangeDeleteResponse>& done) {
  HandleKvResponse(cntl, reply, done);
}

}  // namespace

OrvoKV::OrvoKV(std::shared_ptr<OrvoServiceStub> stub) : stub_(std::move(stub)) {}

// The returned status repeats what done has already been given when no server serves the slot. Put
// and BatchPut ignore it, since their promise is completed by then; completing it again from the
// return value would be a second result.
common::Error OrvoKV::batch_put_impl_rpc(orvorpcpb::KvBatchPutRequest&& request, int32_t slot,
                                         Done<orvorpcpb::KvBatchPutResponse> done) {
  return SendKvCall<orvorpcpb::KvBatchPutRequest, orvorpcpb::KvBatchPutResponse>(
      *stub_, slot, std::move(request), &orvorpcpb::KvService_Stub::Put, &HandleBatchPutResponse, std::move(done),
      /*log_missing_slot=*/true);
}

// The line for a missing slot stays off here, but the case is still logged: done gets -13602 and
// ReadError writes it as "rpc failed".
common::Error OrvoKV::range_get_impl_rpc(orvorpcpb::KvRangeGetRequest&& request, int32_t slot,
                                         Done<orvorpcpb::KvRangeGetResponse> done) {
  return SendKvCall<orvorpcpb::KvRangeGetRequest, orvorpcpb::KvRangeGetResponse>(
      *stub_, slot, std::move(request), &orvorpcpb::KvService_Stub::GetRange, &HandleRangeGetResponse,
      std::move(done));
}

common::Error OrvoKV::batch_get_impl_rpc(orvorpcpb::KvBatchGetRequest&& request, int32_t slot,
                                         Done<orvorpcpb::KvBatchGetResponse> done) {
  return SendKvCall<orvorpcpb::KvBatchGetRequest, orvorpcpb::KvBatchGetResponse>(
      *stub_, slot, std::move(request), &orvorpcpb::KvService_Stub::Get, &HandleBatchGetResponse, std::move(done));
}

common::Error OrvoKV::range_delete_impl_rpc(orvorpcpb::KvRangeDeleteRequest&& request, int32_t slot,
                                            Done<orvorpcpb::KvRangeDeleteResponse> done) {
  return SendKvCall<orvorpcpb::KvRangeDeleteRequest, orvorpcpb::KvRangeDeleteResponse>(
      *stub_, slot, std::move(request), &orvorpcpb::KvService_Stub::DeleteRange, &HandleRangeDeleteResponse,
      std::move(done));
}

// Sends a batch of one record through the same service method as BatchPut, so its reply is a batch
// reply of which only the first record is used.
future::Future<PutResult> OrvoKV::Put(const Bytes& key, const Bytes& value, std::initializer_list<OpOption>) {
  if (key.size() == 0) {
    ORVO_LOG(indexclient_logger, error) << "Put key invalid, length=0";
    return InvalidInput<PutResult>();
  }
  // One copy of the key serves the slot choice, the log line and the record, so the slot always
  // belongs to the key that is sent.
  const std::string key_text = key.string();
  const int32_t slot = stub_->SlotOfKey(key_text);
  ORVO_LOG(indexclient_logger, debug) << "KV PUT: key=" << key_text;
  orvorpcpb::KvBatchPutRequest request;
  auto* record = request.add_records();
  record->set_key(key_text);
  record->set_value(value.string());
  request.set_view_version(static_cast<uint64_t>(stub_->view_version()));
  request.set_shard_sn(slot);

  auto context = NewKvRequestContext<PutResult>();
  // Taken before sending, because the callback may set the result before batch_put_impl_rpc
  // returns: on this thread when no server serves the slot, or on an RPC thread when the call ends
  // quickly.
  auto future = context->promise.GetFuture();
  batch_put_impl_rpc(std::move(request), slot,
                     [stub = Weak(stub_), context](const common::Error& status,
                                                   const orvorpcpb::KvBatchPutResponse* reply,
                                                   const rpc::Controller*) {
                       PutResult result;
                       result.error = WriteError(stub, status, reply);
                       // The error is tested first because reply may be null after a failure. A
                       // success without records leaves prev_kv as PutResult made it.
                       if (!result.error.HasError() && reply->records_size() > 0) {
                         result.prev_kv = ToKeyValue(reply->records(0));
                         ORVO_LOG(indexclient_logger, debug)
                             << "KV PUT with brpc: key=" << reply->records(0).key() << " success";
                       }
                       // Reached after success and failure alike. A path that left the callback
                       // without setting the result would leave the caller's future without its
                       // answer.
                       context->promise.SetResult(std::move(result));
                     });
  return future;
}

// Puts all pairs with one request and one result. The options are read through a temporary get
// operation that is never sent; only its previous-value flag goes into the request.
future::Future<BatchPutResult> OrvoKV::BatchPut(const std::vector<KeyValue>& kvs, std::initializer_list<OpOption> opts) {
  // Must come before the slot is chosen, since front() on an empty vector is undefined.
  if (kvs.empty()) {
    ORVO_LOG(indexclient_logger, error) << "BatchPut kvs.size() = 0";
    return InvalidInput<BatchPutResult>();
  }
  // The whole batch goes in one request, to the slot of its first key.
  const int32_t slot = stub_->SlotOfKey(kvs.front().key.string());
  orvorpcpb::KvBatchPutRequest request;
  request.set_shard_sn(slot);
  request.set_view_version(static_cast<uint64_t>(stub_->view_version()));
  // Throws, sending nothing, for WithPrefix together with WithFromKey.
  request.set_prev_value(Op::OpGet(kvs.front().key, opts).IsPrevKV());
  // Keys are checked while the request is being filled and before anything is sent, so one empty
  // key refuses the whole batch: with the keys "a", "" and "b", the second pass returns and "a" is
  // not written either.
  for (const KeyValue& kv : kvs) {
    if (kv.key.size() == 0) {
      ORVO_LOG(indexclient_logger, error) << "Put key invalid, length=0";
      return InvalidInput<BatchPutResult>();
    }
    auto* record = request.add_records();
    record->set_key(kv.key.string());
    record->set_value(kv.value.string());
    ORVO_LOG(indexclient_logger, debug) << "KV BatchPUT: key=" << record->key() << " ready";
  }
  auto context = NewKvRequestContext<BatchPutResult>();
  auto future = context->promise.GetFuture();
  batch_put_impl_rpc(std::move(request), slot,
                     [stub = Weak(stub_), context](const common::Error& status,
                                                   const orvorpcpb::KvBatchPutResponse* reply,
                                                   const rpc::Controller*) {
                       BatchPutResult result;
                       result.error = WriteError(stub, status, reply);
                       if (!result.error.HasError()) {
                         // An answer without records skips the loop, and the result is a success
                         // with empty kvs.
                         for (const auto& record : reply->records()) {
                           result.kvs.push_back(ToKeyValue(record));
                           ORVO_LOG(indexclient_logger, debug) << "KV BatchPUT: key=" << record.key() << " success";
                         }
                       }
                       // Written after a failed call too, so this line marks the end of the call
                       // and not its success.
                       ORVO_LOG(indexclient_logger, debug) << "KV BATCHPUT with brpc finish";
                       context->promise.SetResult(std::move(result));
                     });
  return future;
}

// Reads one key or, with options that set a range end, a range. The slot comes from key alone; the
// range end plays no part in choosing it.
future::Future<RangeResult> OrvoKV::Get(const Bytes& key, std::initializer_list<OpOption> opts) {
  if (key.size() == 0) {
    ORVO_LOG(indexclient_logger, error) << "Get key invalid, length=0";
    return InvalidInput<RangeResult>();
  }
  const std::string key_text = key.string();
  const int32_t slot = stub_->SlotOfKey(key_text);
  orvorpcpb::KvRangeGetRequest request;
  request.set_shard_sn(slot);
  request.set_view_version(static_cast<uint64_t>(stub_->view_version()));
  OpToRangeGetRequest(Op::OpGet(key, opts), request);  // throws for WithPrefix with WithFromKey
  ORVO_LOG(indexclient_logger, debug) << "KV GET: key=" << key_text;

  auto context = NewKvRequestContext<RangeResult>();
  auto future = context->promise.GetFuture();
  range_get_impl_rpc(std::move(request), slot,
                     [stub = Weak(stub_), context, slot](const common::Error& status,
                                                         const orvorpcpb::KvRangeGetResponse* reply,
                                                         const rpc::Controller* cntl) {
                       // cntl is null when no index server serves the slot, as there was then no
                       // connection whose two ends could be logged.
                       if (cntl != nullptr) {
                         ORVO_LOG(indexclient_logger, debug)
                             << "KV range get: shard_sn=" << slot << " remote=" << cntl->remote_side()
                             << " local=" << cntl->local_side();
                       }
                       RangeResult result;
                       result.error = ReadError(stub, status, reply);
                       if (!result.error.HasError()) {
                         ORVO_LOG(indexclient_logger, debug) << "KV GET: num=" << reply->kvs_size();
                         for (const auto& record : reply->kvs()) {
                           result.kvs.push_back(ToKeyValue(record));
                           ORVO_LOG(indexclient_logger, debug) << "KV GET: key=" << record.key() << " success";
                         }
                         // Revision, count and more are taken from the reply and not worked out
                         // from kvs, so count may differ from kvs.size(). After an error they keep
                         // the values RangeResult starts with.
                         result.revision = reply->header().revision();
                         result.count = static_cast<int32_t>(reply->count());
                         result.more = reply->more();
                       }
                       context->promise.SetResult(std::move(result));
                     });
  return future;
}

future::Future<RangeResult> OrvoKV::GetKeyRevisions(const Bytes&, int, std::initializer_list<OpOption>) {
  return {};
}

// Looks up a list of single keys with one request; the options are not read.
future::Future<BatchGetResult> OrvoKV::BatchGet(const std::vector<Bytes>& keys, std::initializer_list<OpOption>) {
  // Guards the front() call below, which needs at least one key.
  if (keys.empty()) {
    ORVO_LOG(indexclient_logger, error) << "BatchGet keys.size() = 0";
    return InvalidInput<BatchGetResult>();
  }
  // All keys go in one request, to the slot of the first.
  const int32_t slot = stub_->SlotOfKey(keys.front().string());
  orvorpcpb::KvBatchGetRequest request;
  request.set_view_version(static_cast<uint64_t>(stub_->view_version()));
  request.set_shard_sn(slot);
  // As in BatchPut, an empty key anywhere in the list refuses the whole call before anything is
  // sent.
  for (const Bytes& key : keys) {
    if (key.size() == 0) {
      ORVO_LOG(indexclient_logger, error) << "Get key invalid, length=0";
      return InvalidInput<BatchGetResult>();
    }
    request.add_keys(key.string());
    // Reads back the key just added, the last in the list: after the first add keys_size() is 1,
    // so index 0 is logged.
    ORVO_LOG(indexclient_logger, debug) << "KV BatchGET: key=" << request.keys(request.keys_size() - 1) << " ready";
  }
  auto context = NewKvRequestContext<BatchGetResult>();
  auto future = context->promise.GetFuture();
  batch_get_impl_rpc(std::move(request), slot,
                     [stub = Weak(stub_), context](const common::Error& status,
                                                   const orvorpcpb::KvBatchGetResponse* reply,
                                                   const rpc::Controller*) {
                       BatchGetResult result;
                       result.error = ReadError(stub, status, reply);
                       if (!result.error.HasError()) {
                         // Records are taken in the order of the reply and are not matched against
                         // the requested keys, so a caller should go by each record's key and not
                         // by its position.
                         for (const auto& record : reply->records()) {
                           result.kvs.push_back(ToKeyValue(record));
                           ORVO_LOG(indexclient_logger, debug) << "KV BatchGET: key=" << record.key() << " success";
                         }
                       }
                       ORVO_LOG(indexclient_logger, debug) << "KV BATCHGET with brpc finish";
                       context->promise.SetResult(std::move(result));
                     });
  return future;
}

// Deletes one key or the range the options describe. As in Get, the slot is that of the start key.
future::Future<DeleteRangeResult> OrvoKV::Delete(const Bytes& key, std::initializer_list<OpOption> opts) {
  if (key.size() == 0) {
    ORVO_LOG(indexclient_logger, error) << "Delete key invalid, length=0";
    return InvalidInput<DeleteRangeResult>();
  }
  const int32_t slot = stub_->SlotOfKey(key.string());
  orvorpcpb::KvRangeDeleteRequest request;
  request.set_shard_sn(slot);
  request.set_view_version(static_cast<uint64_t>(stub_->view_version()));
  OpToRangeDeleteRequest(Op::OpDelete(key, opts), request);  // throws for WithPrefix with WithFromKey

  auto context = NewKvRequestContext<DeleteRangeResult>();
  auto future = context->promise.GetFuture();
  range_delete_impl_rpc(std::move(request), slot,
                        [stub = Weak(stub_), context](const common::Error& status,
                                                      const orvorpcpb::KvRangeDeleteResponse* reply,
                                                      const rpc::Controller*) {
                          DeleteRangeResult result;
                          result.error = ReadError(stub, status, reply);
                          if (!result.error.HasError()) {
                            ORVO_LOG(indexclient_logger, debug) << "KV DELETE: num=" << reply->prev_kvs_size();
                            // Holds just the records the reply carries; the number deleted is a
                            // separate field of the reply, so prev_kvs.size() is no substitute for
                            // it.
                            for (const auto& record : reply->prev_kvs()) {
                              result.prev_kvs.push_back(ToKeyValue(record));
                              ORVO_LOG(indexclient_logger, debug) << "KV DELETE: key=" << record.key() << " success";
                            }
                            result.revision = reply->header().revision();
                            result.deleted = static_cast<int32_t>(reply->deleted());
                          }
                          context->promise.SetResult(std::move(result));
                        });
  return future;
}

// Sends nothing and completes at once with error code 1, so waiting on this future does not block.
future::Future<CompactResult> OrvoKV::Compact(int, std::initializer_list<CompactOption>) {
  CompactResult result;
  result.error = Error(1, "Do not implement");
  return future::MakeReadyFuture(std::move(result));
}

future::Future<OpResult> OrvoKV::Do(const Op&) { return {}; }

// A caller has to test the returned pointer before using it.
std::unique_ptr<Txn> OrvoKV::BeginTxn() { return nullptr; }

}  // namespace dovex::orvo::common::coordinator::orvoclient
