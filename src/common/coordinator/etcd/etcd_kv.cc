/*
 * Runs key-value operations against etcd as asynchronous unary gRPC calls. Put, Get, Delete and Do
 * turn an Op into a protobuf request and pass a UnaryCall to StartUnaryCall; its answer callback
 * converts the reply and either hands back a pause before the next attempt or settles the promise
 * behind the future the caller holds. A Put that etcd accepted is settled only after the key is
 * read back through Get. The calls share one AsyncCallWindow and one token; the window's
 * completion loop has a thread of its own, started by the constructor and joined by the destructor
 * after it closes the window.
 */
#include "common/coordinator/etcd/etcd_kv.h"

#include <cstring>

#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/etcd/unary_call.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {

// gRPC status OUT_OF_RANGE: etcd's answer for a compacted revision.
constexpr int kCompacted = 11;

constexpr char kKvShuttingDown[] = "key-value component is shutting down";

// A ready future, for operations asked for once the window is closed. Do cannot use it, since its
// OpResult wraps a pointer to a TxnResult.
template <typename Result>
future::Future<Result> ShuttingDown() {
  return future::MakeReadyFuture(FailedWith<Result>(Error(-1, kKvShuttingDown)));
}

template <typename Result>
using PromisePtr = std::shared_ptr<future::Promise<Result>>;

// The parts of a KV unary call that its operation does not set itself: an
// attempt without token ends the operation with that error.
template <typename Result>
UnaryCall KVCall(const char* method, std::shared_ptr<const google::protobuf::Message> request,
                 std::shared_ptr<google::protobuf::Message> response, const PromisePtr<Result>& promise) {
  UnaryCall call;
  call.method = method;
  call.request = std::move(request);
  call.response = std::move(response);
  call.timeout = kUnaryCallTimeout;
  // The total time starts to run here, when the operation is created. Get replaces these bounds
  // when it is given those of a Put.
  call.bounds = BoundsOfNewCall(kWholeCallTimeout);
  call.unsent = [promise](const Error& error, const UnaryAttempt&) { promise->SetResult(FailedWith<Result>(error)); };
  return call;
}

}  // namespace

EtcdKV::EtcdKV(std::shared_ptr<EtcdMembers> members, std::shared_ptr<AuthToken> token)
    : window_(std::make_shared<AsyncCallWindow>(std::move(members))), token_(std::move(token)) {
  COORD_LOG(info) << "this:" << this;
  // The raw pointer is enough: the destructor joins this thread before window_ is released.
  completion_thread_ = std::thread([window = window_.get()] { window->RunCompletionLoop("kv"); });
}

EtcdKV::~EtcdKV() {
  // Close has to come before join, which waits for the completion loop to return. Only after that
  // may the members go: answer callbacks still use token_ and, after a Put, call CheckPutData on
  // this object.
  window_->Close();
  completion_thread_.join();
}

// ---- Put

future::Future<PutResult> EtcdKV::Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                      std::initializer_list<OpOption> opts) {
  return Put(key, value, std::vector<OpOption>(opts));
}

future::Future<PutResult> EtcdKV::Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                      const std::vector<OpOption>& opts) {
  if (window_->closed()) return ShuttingDown<PutResult>();
  Op op = Op::OpPut(key, value);
  op.ApplyOpts(opts);
  auto promise = std::make_shared<future::Promise<PutResult>>();
  auto result = promise->GetFuture();
  auto response = std::make_shared<etcdserverpb::PutResponse>();
  UnaryCall call = KVCall<PutResult>("/etcdserverpb.KV/Put",
                                     std::make_shared<etcdserverpb::PutRequest>(util::ToPutRequest(op)), response,
                                     promise);
  call.before_send = [key, value](const UnaryAttempt& attempt) {
    COORD_LOG(debug) << "Put. call_id:" << attempt.call_id << " key:" << key.string()
                     << " value_size:" << value.size();
    COORD_LOG(debug) << "Put before send. call_id:" << attempt.call_id << " key:" << key.string()
                     << " value_size:" << value.size();
    return true;
  };
  call.after_send = [key, value](const UnaryAttempt& attempt) {
    COORD_LOG(debug) << "Put after send. call_id:" << attempt.call_id << " key:" << key.string()
                     << " value_size:" << value.size();
  };
  // bounds is copied out of call before call is moved away below; the read-back gets it, so write
  // and check together keep to one total time.
  call.answer = [this, promise, response, key, value, bounds = call.bounds](
                    const grpc::Status& status, const UnaryAttempt& attempt, bool may_retry) -> NextAttempt {
    PutResult put = util::FromEtcd(status, *response);
    if (put.error.Ok()) {
      COORD_LOG(debug) << "Put ok. call_id:" << attempt.call_id << " revision:" << put.revision;
      // The promise stays open here although the call itself ends with nullopt: CheckPutData
      // settles it after its read.
      CheckPutData(key, value, std::move(put), promise, bounds);
    } else if (NextAttempt retry = RetryAfter(put.error, attempt, may_retry, *token_)) {
      COORD_LOG(warning) << "Put retry. call_id:" << attempt.call_id << " revision:" << put.revision
                         << " errcode:" << put.error.Code() << " errmsg:" << put.error.Message();
      return retry;
    } else {
      promise->SetResult(put);
      COORD_LOG(warning) << "Put fail. call_id:" << attempt.call_id << " revision:" << put.revision
                         << " errcode:" << put.error.Code() << " errmsg:" << put.error.Message();
    }
    return std::nullopt;
  };
  StartUnaryCall(window_, token_, std::move(call));
  return result;
}

// Reads the key at its newest revision and settles the Put's promise. Say the Put was answered
// with revision 40. The same value found is success; another value at mod_revision 43 is success
// too, as a later writer replaced ours; another value at 40 or below, or no entry, is a failure.
void EtcdKV::CheckPutData(const Slice<unsigned char>& key, const Slice<unsigned char>& value, PutResult put,
                          std::shared_ptr<future::Promise<PutResult>> promise, const CallBounds& bounds) {
  Get(key, std::vector<OpOption>(), bounds).Then([key, value, put, promise](future::Future<RangeResult> read_future) {
    RangeResult read;
    try {
      read = read_future.Get();
    } catch (const std::exception& e) {
      read.error = Error(-1, e.what());
    }
    if (read.error.HasError()) {
      COORD_LOG(warning) << "Put data check read failed, key:" << key.string() << " err:" << read.error;
      // etcd has accepted the write by now, so this error, like the one at the end, does not mean
      // that the key is unchanged.
      promise->SetResult(FailedWith<PutResult>(read.error));
      return;
    }
    if (read.count == 1 && !read.kvs.empty()) {
      const KeyValue& stored = read.kvs.front();
      if (stored.value == value) {
        COORD_LOG(debug) << "Put data check success, key:" << key.string() << " value_size:" << value.size();
        promise->SetResult(put);
        return;
      }
      if (stored.mod_revision > put.revision) {
        // Someone else wrote the key after this Put: ours was stored, then replaced.
        COORD_LOG(info) << "Put data check: key:" << key.string() << " rewritten at revision "
                        << stored.mod_revision << " after this put at " << put.revision;
        promise->SetResult(put);
        return;
      }
    }
    COORD_LOG(warning) << "Put data check failure, get count:" << read.count << ",get key:" << key.string()
                       << ",get val:" << (read.count == 1 && !read.kvs.empty() ? read.kvs.front().value.string() : "")
                       << ",put val:" << value.string();
    promise->SetResult(FailedWith<PutResult>(Error(-1, "Put data check failure.")));
  });
}

// ---- Get

future::Future<RangeResult> EtcdKV::Get(const Slice<unsigned char>& key,
                                        std::initializer_list<OpOption> opts) {
  return Get(key, std::vector<OpOption>(opts));
}

future::Future<RangeResult> EtcdKV::Get(const Slice<unsigned char>& key, const std::vector<OpOption>& opts) {
  return Get(key, opts, BoundsOfNewCall(kWholeCallTimeout));
}

future::Future<RangeResult> EtcdKV::Get(const Slice<unsigned char>& key, const std::vector<OpOption>& opts,
                                        const CallBounds& bounds) {
  if (window_->closed()) return ShuttingDown<RangeResult>();
  Op op = Op::OpGet(key);
  op.ApplyOpts(opts);
  auto promise = std::make_shared<future::Promise<RangeResult>>();
  auto result = promise->GetFuture();
  auto response = std::make_shared<etcdserverpb::RangeResponse>();
  UnaryCall call = KVCall<RangeResult>(
      "/etcdserverpb.KV/Range", std::make_shared<etcdserverpb::RangeRequest>(util::ToRangeRequest(op)), response,
      promise);
  // Overrides what KVCall set: the check after a Put gets only the time that Put has left.
  call.bounds = bounds;
  call.before_send = [key](const UnaryAttempt& attempt) {
    COORD_LOG(debug) << "Get. call_id:" << attempt.call_id << ",key:" << key.string();
    COORD_LOG(debug) << "Get before send. call_id:" << attempt.call_id << " key:" << key.string();
    return true;
  };
  call.after_send = [key](const UnaryAttempt& attempt) {
    COORD_LOG(debug) << "Get after send. call_id:" << attempt.call_id << " key:" << key.string();
  };
  // A plain count goes into the callback, since opts is a reference and may be gone when the
  // answer comes.
  const size_t option_count = opts.size();
  call.answer = [this, promise, response, key, option_count](const grpc::Status& status,
                                                             const UnaryAttempt& attempt,
                                                             bool may_retry) -> NextAttempt {
    RangeResult read = util::FromEtcd(status, *response);
    // A good read and an error that is not retried both fall through to SetResult; the caller
    // finds the error inside the result.
    if (NextAttempt retry = RetryAfter(read.error, attempt, may_retry, *token_)) {
      COORD_LOG(warning) << "Get retry. call_id:" << attempt.call_id << " key=" << key.string()
                         << " op size=" << option_count;
      return retry;
    }
    COORD_LOG(debug) << "Get value. call_id:" << attempt.call_id << " ret:" << read.error.Code()
                     << " msg:" << read.error.Message();
    promise->SetResult(std::move(read));
    return std::nullopt;
  };
  StartUnaryCall(window_, token_, std::move(call));
  return result;
}

// Collects versions of one key, newest first, by reading ever older revisions. For a key written
// at 5, 9 and 12 with limit 2, the read at 0 (etcd's newest) gives 12, the read at 11 gives 9, and
// the loop stops. It waits for each read, so the thread running the completion loop must not call
// it, and the future returned is already ready. The options are ignored.
future::Future<RangeResult> EtcdKV::GetKeyRevisions(const Slice<unsigned char>& key, int limit,
                                                    std::initializer_list<OpOption>) {
  COORD_LOG(info) << "GetKeyRevisions. " << " key:" << key.string() << " limit:" << limit;
  RangeResult versions;
  int64_t rev = 0;
  // limit is never changed; the breaks end the loop. With zero or less nothing is read and the
  // result is empty.
  while (limit > 0) {
    RangeResult read;
    try {
      read = Get(key, {OpOption::WithRev(rev)}).Get();
    } catch (const std::exception& e) {
      read.error = Error(-1, e.what());
    }
    // A compacted revision only means that older history is gone, so the versions found so far are
    // still returned. Another error is returned alone, without them.
    if (read.error.HasError() && read.error.Code() != kCompacted) return future::MakeReadyFuture(read);
    // Also ends at a gap: with a put at 5, a delete at 7 and a put at 9, the read at 8 finds no
    // key, and the version from 5 is not listed.
    if (read.count != 1 || read.kvs.empty()) break;
    versions.kvs.push_back(read.kvs.front());
    ++versions.count;
    versions.error = read.error;
    versions.revision = read.revision;
    if (versions.count >= limit) break;
    // One below the version just read is the newest revision at which its predecessor can still be
    // seen.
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
  return Delete(key, std::vector<OpOption>(opts));
}

future::Future<DeleteRangeResult> EtcdKV::Delete(const Slice<unsigned char>& key,
                                                 const std::vector<OpOption>& opts) {
  if (window_->closed()) return ShuttingDown<DeleteRangeResult>();
  Op op = Op::OpDelete(key);
  op.ApplyOpts(opts);
  auto promise = std::make_shared<future::Promise<DeleteRangeResult>>();
  auto result = promise->GetFuture();
  auto response = std::make_shared<etcdserverpb::DeleteRangeResponse>();
  UnaryCall call = KVCall<DeleteRangeResult>(
      "/etcdserverpb.KV/DeleteRange",
      std::make_shared<etcdserverpb::DeleteRangeRequest>(util::ToDeleteRangeRequest(op)), response, promise);
  call.before_send = [](const UnaryAttempt& attempt) {
    COORD_LOG(debug) << "call_id:" << attempt.call_id;
    return true;
  };
  // No read-back as after a Put: the first answer that is not retried settles the promise, error
  // or not.
  call.answer = [this, promise, response](const grpc::Status& status, const UnaryAttempt& attempt,
                                          bool may_retry) -> NextAttempt {
    DeleteRangeResult deleted = util::FromEtcd(status, *response);
    if (NextAttempt retry = RetryAfter(deleted.error, attempt, may_retry, *token_)) {
      COORD_LOG(warning) << "Delete retry.";
      return retry;
    }
    promise->SetResult(std::move(deleted));
    return std::nullopt;
  };
  StartUnaryCall(window_, token_, std::move(call));
  return result;
}

// ---- Compact, Do, BeginTxn

future::Future<CompactResult> EtcdKV::Compact(int, std::initializer_list<CompactOption>) {
  // Not offered; a call id and the token are taken all the same.
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  Error token_error = AddToken(*token_, &call->context, AuthToken::Clock::now() + kWholeCallTimeout);
  // No call goes out, so no completion would release the id.
  window_->EraseCall(call_id);
  if (token_error.HasError()) return future::MakeReadyFuture(FailedWith<CompactResult>(token_error));
  COORD_LOG(debug) << "call_id:" << call_id;
  return future::MakeReadyFuture(FailedWith<CompactResult>(Error(1, "Do not implement")));
}

future::Future<OpResult> EtcdKV::Do(const Op& op) {
  ORVO_ASSERT(op.IsTxn());
  if (window_->closed()) {
    return future::MakeReadyFuture(OpResult(new TxnResult(FailedWith<TxnResult>(Error(-1, kKvShuttingDown)))));
  }
  auto promise = std::make_shared<future::Promise<OpResult>>();
  auto result = promise->GetFuture();
  auto response = std::make_shared<etcdserverpb::TxnResponse>();
  // Filled by hand rather than by KVCall, whose unsent would settle the promise with a plain
  // FailedWith; here each result, errors included, must be a TxnResult wrapped in an OpResult.
  UnaryCall call;
  call.method = "/etcdserverpb.KV/Txn";
  call.request = std::make_shared<etcdserverpb::TxnRequest>(util::ToTxnRequest(op));
  call.response = response;
  call.timeout = kUnaryCallTimeout;
  call.bounds = BoundsOfNewCall(kWholeCallTimeout);
  call.unsent = [promise](const Error& error, const UnaryAttempt&) {
    promise->SetResult(OpResult(new TxnResult(FailedWith<TxnResult>(error))));
  };
  call.before_send = [](const UnaryAttempt& attempt) {
    COORD_LOG(debug) << "call_id:" << attempt.call_id;
    return true;
  };
  call.answer = [this, promise, response](const grpc::Status& status, const UnaryAttempt& attempt,
                                          bool may_retry) -> NextAttempt {
    TxnResult outcome = util::FromEtcd(status, *response);
    // Only a failed call can lead to a retry. Comparisons that do not hold are an OK answer in
    // etcd, with the else branch run, so they are not sent again.
    if (NextAttempt retry = RetryAfter(outcome.error, attempt, may_retry, *token_)) {
      COORD_LOG(warning) << "Do(op) retry.";
      return retry;
    }
    promise->SetResult(OpResult(new TxnResult(std::move(outcome))));
    return std::nullopt;
  };
  StartUnaryCall(window_, token_, std::move(call));
  return result;
}

// The transaction works over this object's window and token, so its completions depend on the loop
// this object runs.
std::unique_ptr<Txn> EtcdKV::BeginTxn() { return std::make_unique<EtcdTxn>(window_, token_); }

}  // namespace dovex::orvo::common::coordinator::etcd
