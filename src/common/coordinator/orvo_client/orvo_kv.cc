#include "common/coordinator/orvo_client/orvo_kv.h"

#include "common/coordinator/orvo_client/batch_join.h"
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
  return future::MakeReadyFuture(std::move(result));
}

// What a completion holds of the stub (see KvCallError).
std::weak_ptr<OrvoServiceStub> Weak(const std::shared_ptr<OrvoServiceStub>& stub) { return stub; }

// An answer to a write must carry the records written; one without them (and
// without an error code) is a failure, not a success.
Error MissingRecordError() { return Error(-error::KC_ERR_CLIENT_EXCEPTION, "write reply holds no record"); }

}  // namespace

OrvoKV::OrvoKV(std::shared_ptr<OrvoServiceStub> stub) : stub_(std::move(stub)) {}

future::Future<PutResult> OrvoKV::Put(const Bytes& key, const Bytes& value, std::initializer_list<OpOption>) {
  if (key.size() == 0) {
    ORVO_LOG(indexclient_logger, error) << "Put key invalid, length=0";
    return InvalidInput<PutResult>();
  }
  const std::string key_text = key.string();
  const int32_t slot = stub_->SlotOfKey(key_text);
  ORVO_LOG(indexclient_logger, debug) << "KV PUT: key=" << key_text;
  orvorpcpb::KvBatchPutRequest request;
  auto* record = request.add_records();
  record->set_key(key_text);
  record->set_value(value.string());
  request.set_view_version(static_cast<uint64_t>(stub_->view_version()));
  request.set_shard_sn(slot);

  auto promise = std::make_shared<future::Promise<PutResult>>();
  auto future = promise->GetFuture();
  SendKvCall<orvorpcpb::KvBatchPutRequest, orvorpcpb::KvBatchPutResponse>(
      *stub_, slot, std::move(request), &orvorpcpb::KvService_Stub::Put,
      [stub = Weak(stub_), promise, key_text](const common::Error& status, const orvorpcpb::KvBatchPutResponse* reply,
                                        const rpc::Controller*) {
        PutResult result;
        result.error = KvCallError(stub, status, reply ? &reply->header() : nullptr);
        if (!result.error.HasError() && reply->records_size() == 0) {
          ORVO_LOG(indexclient_logger, error) << "write reply holds no record, key=" << key_text;
          result.error = MissingRecordError();
        }
        if (!result.error.HasError()) {
          result.revision = reply->header().revision();
          result.prev_kv = ToKeyValue(reply->records(0));
          ORVO_LOG(indexclient_logger, debug) << "KV PUT with brpc: key=" << reply->records(0).key() << " success";
        }
        promise->SetResult(std::move(result));
      },
      /*log_missing_slot=*/true);
  return future;
}

future::Future<BatchPutResult> OrvoKV::BatchPut(const std::vector<KeyValue>& kvs, std::initializer_list<OpOption> opts) {
  if (kvs.empty()) {
    ORVO_LOG(indexclient_logger, error) << "BatchPut kvs.size() = 0";
    return InvalidInput<BatchPutResult>();
  }
  // Throws, sending nothing, for WithPrefix together with WithFromKey.
  const bool prev_value = Op::OpGet(kvs.front().key, opts).IsPrevKV();
  for (const KeyValue& kv : kvs) {
    if (kv.key.size() == 0) {
      ORVO_LOG(indexclient_logger, error) << "Put key invalid, length=0";
      return InvalidInput<BatchPutResult>();
    }
  }
  const auto groups = GroupBySlot(kvs, [this](const KeyValue& kv) { return stub_->SlotOfKey(kv.key.string()); });
  auto join = std::make_shared<BatchJoin<BatchPutResult>>(groups.size());
  for (size_t part = 0; part < groups.size(); ++part) {
    orvorpcpb::KvBatchPutRequest request;
    request.set_prev_value(prev_value);
    request.set_view_version(static_cast<uint64_t>(stub_->view_version()));
    request.set_shard_sn(groups[part].slot);
    for (size_t i : groups[part].positions) {
      auto* record = request.add_records();
      record->set_key(kvs[i].key.string());
      record->set_value(kvs[i].value.string());
      ORVO_LOG(indexclient_logger, debug) << "KV BatchPUT: key=" << record->key() << " ready";
    }
    SendKvCall<orvorpcpb::KvBatchPutRequest, orvorpcpb::KvBatchPutResponse>(
        *stub_, groups[part].slot, std::move(request), &orvorpcpb::KvService_Stub::Put,
        [stub = Weak(stub_), join, part](const common::Error& status, const orvorpcpb::KvBatchPutResponse* reply,
                                   const rpc::Controller*) {
          BatchPutResult result;
          result.error = KvCallError(stub, status, reply ? &reply->header() : nullptr);
          if (!result.error.HasError() && reply->records_size() == 0) {
            ORVO_LOG(indexclient_logger, error) << "write reply holds no record";
            result.error = MissingRecordError();
          }
          if (!result.error.HasError()) {
            result.revision = reply->header().revision();
            for (const auto& record : reply->records()) {
              result.kvs.push_back(ToKeyValue(record));
              ORVO_LOG(indexclient_logger, debug) << "KV BatchPUT: key=" << record.key() << " success";
            }
          }
          ORVO_LOG(indexclient_logger, debug) << "KV BATCHPUT with brpc finish";
          join->Complete(part, std::move(result));
        },
        /*log_missing_slot=*/true);
  }
  return join->GetFuture();
}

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

  auto promise = std::make_shared<future::Promise<RangeResult>>();
  auto future = promise->GetFuture();
  SendKvCall<orvorpcpb::KvRangeGetRequest, orvorpcpb::KvRangeGetResponse>(
      *stub_, slot, std::move(request), &orvorpcpb::KvService_Stub::GetRange,
      [stub = Weak(stub_), promise, slot](const common::Error& status, const orvorpcpb::KvRangeGetResponse* reply,
                                    const rpc::Controller* cntl) {
        if (cntl != nullptr) {
          ORVO_LOG(indexclient_logger, debug) << "KV range get: shard_sn=" << slot << " remote=" << cntl->remote_side()
                                              << " local=" << cntl->local_side();
        }
        RangeResult result;
        result.error = KvCallError(stub, status, reply ? &reply->header() : nullptr);
        if (!result.error.HasError()) {
          ORVO_LOG(indexclient_logger, debug) << "KV GET: num=" << reply->kvs_size();
          for (const auto& record : reply->kvs()) {
            result.kvs.push_back(ToKeyValue(record));
            ORVO_LOG(indexclient_logger, debug) << "KV GET: key=" << record.key() << " success";
          }
          result.revision = reply->header().revision();
          result.count = static_cast<int32_t>(reply->count());
          result.more = reply->more();
        }
        promise->SetResult(std::move(result));
      });
  return future;
}

future::Future<RangeResult> OrvoKV::GetKeyRevisions(const Bytes&, int, std::initializer_list<OpOption>) {
  return {};
}

future::Future<BatchGetResult> OrvoKV::BatchGet(const std::vector<Bytes>& keys, std::initializer_list<OpOption>) {
  if (keys.empty()) {
    ORVO_LOG(indexclient_logger, error) << "BatchGet keys.size() = 0";
    return InvalidInput<BatchGetResult>();
  }
  for (const Bytes& key : keys) {
    if (key.size() == 0) {
      ORVO_LOG(indexclient_logger, error) << "Get key invalid, length=0";
      return InvalidInput<BatchGetResult>();
    }
  }
  const auto groups = GroupBySlot(keys, [this](const Bytes& key) { return stub_->SlotOfKey(key.string()); });
  auto join = std::make_shared<BatchJoin<BatchGetResult>>(groups.size());
  for (size_t part = 0; part < groups.size(); ++part) {
    orvorpcpb::KvBatchGetRequest request;
    request.set_view_version(static_cast<uint64_t>(stub_->view_version()));
    request.set_shard_sn(groups[part].slot);
    for (size_t i : groups[part].positions) {
      request.add_keys(keys[i].string());
      ORVO_LOG(indexclient_logger, debug) << "KV BatchGET: key=" << request.keys(request.keys_size() - 1) << " ready";
    }
    SendKvCall<orvorpcpb::KvBatchGetRequest, orvorpcpb::KvBatchGetResponse>(
        *stub_, groups[part].slot, std::move(request), &orvorpcpb::KvService_Stub::Get,
        [stub = Weak(stub_), join, part](const common::Error& status, const orvorpcpb::KvBatchGetResponse* reply,
                                   const rpc::Controller*) {
          BatchGetResult result;
          result.error = KvCallError(stub, status, reply ? &reply->header() : nullptr);
          if (!result.error.HasError()) {
            result.revision = reply->header().revision();
            for (const auto& record : reply->records()) {
              result.kvs.push_back(ToKeyValue(record));
              ORVO_LOG(indexclient_logger, debug) << "KV BatchGET: key=" << record.key() << " success";
            }
          }
          ORVO_LOG(indexclient_logger, debug) << "KV BATCHGET with brpc finish";
          join->Complete(part, std::move(result));
        });
  }
  return join->GetFuture();
}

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

  auto promise = std::make_shared<future::Promise<DeleteRangeResult>>();
  auto future = promise->GetFuture();
  SendKvCall<orvorpcpb::KvRangeDeleteRequest, orvorpcpb::KvRangeDeleteResponse>(
      *stub_, slot, std::move(request), &orvorpcpb::KvService_Stub::DeleteRange,
      [stub = Weak(stub_), promise](const common::Error& status, const orvorpcpb::KvRangeDeleteResponse* reply,
                              const rpc::Controller*) {
        DeleteRangeResult result;
        result.error = KvCallError(stub, status, reply ? &reply->header() : nullptr);
        if (!result.error.HasError()) {
          ORVO_LOG(indexclient_logger, debug) << "KV DELETE: num=" << reply->prev_kvs_size();
          for (const auto& record : reply->prev_kvs()) {
            result.prev_kvs.push_back(ToKeyValue(record));
            ORVO_LOG(indexclient_logger, debug) << "KV DELETE: key=" << record.key() << " success";
          }
          result.revision = reply->header().revision();
          result.deleted = static_cast<int32_t>(reply->deleted());
        }
        promise->SetResult(std::move(result));
      });
  return future;
}

future::Future<CompactResult> OrvoKV::Compact(int, std::initializer_list<CompactOption>) {
  CompactResult result;
  result.error = Error(1, "Do not implement");
  return future::MakeReadyFuture(std::move(result));
}

future::Future<OpResult> OrvoKV::Do(const Op&) { return {}; }

std::unique_ptr<Txn> OrvoKV::BeginTxn() { return nullptr; }

}  // namespace dovex::orvo::common::coordinator::orvoclient
