#include "common/coordinator/etcd/etcd_kv.h"

#include <cstring>

#include "common/coordinator/etcd/etcd_util.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {

// gRPC status OUT_OF_RANGE: etcd's answer for a compacted revision.
constexpr int kCompacted = 11;

using PutHolder = AsyncResponse<etcdserverpb::PutResponse, PutResult>;
using RangeHolder = AsyncResponse<etcdserverpb::RangeResponse, RangeResult>;
using DeleteHolder = AsyncResponse<etcdserverpb::DeleteRangeResponse, DeleteRangeResult>;
using DoHolder = AsyncResponse<etcdserverpb::TxnResponse, OpResult>;

constexpr char kShuttingDown[] = "key-value component is shutting down";

template <typename Result>
future::Future<Result> ShuttingDown() {
  return future::MakeReadyFuture(FailedWith<Result>(Error(-1, kShuttingDown)));
}

future::Future<OpResult> ShuttingDownOp() {
  return future::MakeReadyFuture(OpResult(new TxnResult(FailedWith<TxnResult>(Error(-1, kShuttingDown)))));
}

}  // namespace

EtcdKV::EtcdKV(std::unique_ptr<etcdserverpb::KV::Stub> stub, std::shared_ptr<AuthToken> token)
    : window_(std::make_shared<KVWindow>(std::move(stub))), token_(std::move(token)) {
  COORD_LOG(info) << "this:" << this;
  completion_thread_ = std::thread([window = window_.get()] { RunCompletionLoop(window, "kv"); });
}

EtcdKV::~EtcdKV() {
  window_->Close();
  completion_thread_.join();
}

template <typename Result, typename Holder, typename Reissue>
void EtcdKV::Retry(int attempt, std::shared_ptr<Holder> holder, Result at_hand, Reissue reissue) {
  RetryAfterBackoff(window_.get(), attempt, std::move(holder), std::move(at_hand),
                    [this] { return window_->closed(); }, std::move(reissue));
}

// ---- Put

future::Future<PutResult> EtcdKV::Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                      std::initializer_list<OpOption> opts) {
  return PutAttempt(key, value, std::vector<OpOption>(opts), 0);
}

future::Future<PutResult> EtcdKV::Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                      const std::vector<OpOption>& opts) {
  return PutAttempt(key, value, opts, 0);
}

future::Future<PutResult> EtcdKV::PutAttempt(const Slice<unsigned char>& key,
                                             const Slice<unsigned char>& value,
                                             const std::vector<OpOption>& opts, int attempt) {
  if (window_->closed()) return ShuttingDown<PutResult>();
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  future::Future<PutResult> failed;
  if (!AddTokenToContext<PutResult>(token_, &call->context, &failed)) {
    window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(debug) << "Put. call_id:" << call_id << " key:" << key.string() << " value_size:" << value.size();
  auto holder = std::make_shared<PutHolder>();
  call->callback = [this, holder, key, value, opts, call_id, attempt]() {
    PutResult result = util::FromEtcd(holder->status, holder->response);
    if (result.error.Ok()) {
      COORD_LOG(debug) << "Put ok. call_id:" << call_id << " revision:" << result.revision;
      CheckPutData(key, value, std::move(result), holder);
    } else if (util::IsWorthRetry(result.error)) {
      COORD_LOG(warning) << "Put retry. call_id:" << call_id << " revision:" << result.revision
                         << " errcode:" << result.error.Code() << " errmsg:" << result.error.Message();
      if (util::IsAuthTokenError(result.error)) token_->Reset();
      Retry(attempt, holder, result, [this, key, value, opts, attempt] {
        return PutAttempt(key, value, opts, attempt + 1);
      });
    } else {
      holder->promise.SetResult(result);
      COORD_LOG(warning) << "Put fail. call_id:" << call_id << " revision:" << result.revision
                         << " errcode:" << result.error.Code() << " errmsg:" << result.error.Message();
    }
  };
  COORD_LOG(debug) << "Put before send. call_id:" << call_id << " key:" << key.string()
                   << " value_size:" << value.size();
  Op op = Op::OpPut(key, value);
  op.ApplyOpts(opts);
  etcdserverpb::PutRequest req = util::ToPutRequest(op);
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = window_->stub()->AsyncPut(&call->context, req, window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  COORD_LOG(debug) << "Put after send. call_id:" << call_id << " key:" << key.string()
                   << " value_size:" << value.size();
  return holder->promise.GetFuture();
}

template <typename Holder>
void EtcdKV::CheckPutData(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                          PutResult put, std::shared_ptr<Holder> holder) {
  GetAttempt(key, {}, 0).Then([key, value, put, holder](future::Future<RangeResult> read_future) {
    RangeResult read;
    try {
      read = read_future.Get();
    } catch (const std::exception& e) {
      read.error = Error(-1, e.what());
    }
    if (read.error.HasError()) {
      COORD_LOG(warning) << "Put data check read failed, key:" << key.string() << " err:" << read.error;
      holder->promise.SetResult(FailedWith<PutResult>(read.error));
      return;
    }
    if (read.count == 1 && !read.kvs.empty()) {
      const KeyValue& stored = read.kvs.front();
      if (stored.value == value) {
        COORD_LOG(debug) << "Put data check success, key:" << key.string() << " value_size:" << value.size();
        holder->promise.SetResult(put);
        return;
      }
      if (stored.mod_revision > put.revision) {
        // Someone else wrote the key after this Put: ours was stored, then replaced.
        COORD_LOG(info) << "Put data check: key:" << key.string() << " rewritten at revision "
                        << stored.mod_revision << " after this put at " << put.revision;
        holder->promise.SetResult(put);
        return;
      }
    }
    COORD_LOG(warning) << "Put data check failure, get count:" << read.count << ",get key:" << key.string()
                       << ",get val:" << (read.count == 1 && !read.kvs.empty() ? read.kvs.front().value.string() : "")
                       << ",put val:" << value.string();
    holder->promise.SetResult(FailedWith<PutResult>(Error(-1, "Put data check failure.")));
  });
}

// ---- Get

future::Future<RangeResult> EtcdKV::Get(const Slice<unsigned char>& key,
                                        std::initializer_list<OpOption> opts) {
  return GetAttempt(key, std::vector<OpOption>(opts), 0);
}

future::Future<RangeResult> EtcdKV::Get(const Slice<unsigned char>& key,
                                        const std::vector<OpOption>& opts) {
  return GetAttempt(key, opts, 0);
}

future::Future<RangeResult> EtcdKV::GetAttempt(const Slice<unsigned char>& key,
                                               const std::vector<OpOption>& opts, int attempt) {
  if (window_->closed()) return ShuttingDown<RangeResult>();
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  future::Future<RangeResult> failed;
  if (!AddTokenToContext<RangeResult>(token_, &call->context, &failed)) {
    window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(debug) << "Get. call_id:" << call_id << ",key:" << key.string();
  auto holder = std::make_shared<RangeHolder>();
  call->callback = [this, holder, key, opts, call_id, attempt]() {
    RangeResult result = util::FromEtcd(holder->status, holder->response);
    if (util::IsWorthRetry(result.error)) {
      COORD_LOG(warning) << "Get retry. call_id:" << call_id << " key=" << key.string()
                         << " op size=" << opts.size();
      if (util::IsAuthTokenError(result.error)) token_->Reset();
      Retry(attempt, holder, result, [this, key, opts, attempt] { return GetAttempt(key, opts, attempt + 1); });
      return;
    }
    COORD_LOG(debug) << "Get value. call_id:" << call_id << " ret:" << result.error.Code()
                     << " msg:" << result.error.Message();
    holder->promise.SetResult(std::move(result));
  };
  COORD_LOG(debug) << "Get before send. call_id:" << call_id << " key:" << key.string();
  Op op = Op::OpGet(key);
  op.ApplyOpts(opts);
  etcdserverpb::RangeRequest req = util::ToRangeRequest(op);
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = window_->stub()->AsyncRange(&call->context, req, window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  COORD_LOG(debug) << "Get after send. call_id:" << call_id << " key:" << key.string();
  return holder->promise.GetFuture();
}

future::Future<RangeResult> EtcdKV::GetKeyRevisions(const Slice<unsigned char>& key, int limit,
                                                    std::initializer_list<OpOption>) {
  COORD_LOG(info) << "GetKeyRevisions. " << " key:" << key.string() << " limit:" << limit;
  RangeResult versions;
  int64_t rev = 0;
  while (limit > 0) {
    RangeResult read;
    try {
      read = Get(key, {OpOption::WithRev(rev)}).Get();
    } catch (const std::exception& e) {
      read.error = Error(-1, e.what());
    }
    if (read.error.HasError() && read.error.Code() != kCompacted) return future::MakeReadyFuture(read);
    if (read.count != 1 || read.kvs.empty()) break;
    versions.kvs.push_back(read.kvs.front());
    ++versions.count;
    versions.error = read.error;
    versions.revision = read.revision;
    if (versions.count >= limit) break;
    const int64_t mod = read.kvs.front().mod_revision;
    rev = mod > 0 ? mod - 1 : 0;
    if (rev == 0) break;  // reading at 0 would start again from the newest
  }
  COORD_LOG(debug) << "GetKeyRevisions finish. " << " key:" << key.string() << " limit:" << limit
                   << " count:" << versions.count;
  return future::MakeReadyFuture(std::move(versions));
}

// ---- Delete

future::Future<DeleteRangeResult> EtcdKV::Delete(const Slice<unsigned char>& key,
                                                 std::initializer_list<OpOption> opts) {
  return DeleteAttempt(key, std::vector<OpOption>(opts), 0);
}

future::Future<DeleteRangeResult> EtcdKV::Delete(const Slice<unsigned char>& key,
                                                 const std::vector<OpOption>& opts) {
  return DeleteAttempt(key, opts, 0);
}

future::Future<DeleteRangeResult> EtcdKV::DeleteAttempt(const Slice<unsigned char>& key,
                                                        const std::vector<OpOption>& opts, int attempt) {
  if (window_->closed()) return ShuttingDown<DeleteRangeResult>();
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  future::Future<DeleteRangeResult> failed;
  if (!AddTokenToContext<DeleteRangeResult>(token_, &call->context, &failed)) {
    window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(debug) << "call_id:" << call_id;
  auto holder = std::make_shared<DeleteHolder>();
  call->callback = [this, holder, key, opts, attempt]() {
    DeleteRangeResult result = util::FromEtcd(holder->status, holder->response);
    if (util::IsWorthRetry(result.error)) {
      COORD_LOG(warning) << "Delete retry.";
      if (util::IsAuthTokenError(result.error)) token_->Reset();
      Retry(attempt, holder, result, [this, key, opts, attempt] { return DeleteAttempt(key, opts, attempt + 1); });
      return;
    }
    holder->promise.SetResult(std::move(result));
  };
  Op op = Op::OpDelete(key);
  op.ApplyOpts(opts);
  etcdserverpb::DeleteRangeRequest req = util::ToDeleteRangeRequest(op);
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = window_->stub()->AsyncDeleteRange(&call->context, req, window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  return holder->promise.GetFuture();
}

// ---- Compact, Do, BeginTxn

future::Future<CompactResult> EtcdKV::Compact(int, std::initializer_list<CompactOption>) {
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  future::Future<CompactResult> failed;
  if (!AddTokenToContext<CompactResult>(token_, &call->context, &failed)) {
    window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(debug) << "call_id:" << call_id;
  window_->EraseCall(call_id);
  return future::MakeReadyFuture(FailedWith<CompactResult>(Error(1, "Do not implement")));
}

future::Future<OpResult> EtcdKV::Do(const Op& op) {
  ORVO_ASSERT(op.IsTxn());
  return DoAttempt(op, 0);
}

future::Future<OpResult> EtcdKV::DoAttempt(const Op& op, int attempt) {
  if (window_->closed()) return ShuttingDownOp();
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  Error token_err = AddTokenToContextRetry<3>(token_, &call->context);
  if (token_err.HasError()) {
    window_->EraseCall(call_id);
    return future::MakeReadyFuture(OpResult(new TxnResult(FailedWith<TxnResult>(token_err))));
  }
  COORD_LOG(debug) << "call_id:" << call_id;
  auto holder = std::make_shared<DoHolder>();
  call->callback = [this, holder, op, attempt]() {
    TxnResult result = util::FromEtcd(holder->status, holder->response);
    if (util::IsWorthRetry(result.error)) {
      COORD_LOG(warning) << "Do(op) retry.";
      if (util::IsAuthTokenError(result.error)) token_->Reset();
      Retry(attempt, holder, OpResult(new TxnResult(result)),
            [this, op, attempt] { return DoAttempt(op, attempt + 1); });
      return;
    }
    holder->promise.SetResult(OpResult(new TxnResult(std::move(result))));
  };
  etcdserverpb::TxnRequest req = util::ToTxnRequest(op);
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = window_->stub()->AsyncTxn(&call->context, req, window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  return holder->promise.GetFuture();
}

std::unique_ptr<Txn> EtcdKV::BeginTxn() { return std::make_unique<EtcdTxn>(window_, token_); }

}  // namespace dovex::orvo::common::coordinator::etcd
