/*
 * Builds one etcd Txn request from compares and then and else operations and sends it as a single
 * asynchronous call. The Fill methods append to request_, so they must run before Commit, which
 * copies that request and reports through a promise shared by the call's callbacks. committed_
 * records whether a call was started, and so whether Commit may run again.
 */
#include "common/coordinator/etcd/etcd_txn.h"

#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/etcd/unary_call.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

EtcdTxn::EtcdTxn(std::shared_ptr<AsyncCallWindow> window, std::shared_ptr<AuthToken> token)
    : window_(std::move(window)), token_(std::move(token)) {}

void EtcdTxn::FillCmps(std::initializer_list<Cmp> cmps) {
  for (const auto& cmp : cmps) util::CmpToCompare(cmp, request_.add_compare());
}

void EtcdTxn::FillThenOps(std::initializer_list<Op> ops) {
  for (const auto& op : ops) util::OpToRequestOp(op, request_.add_success());
}

void EtcdTxn::FillElseOps(std::initializer_list<Op> ops) {
  for (const auto& op : ops) util::OpToRequestOp(op, request_.add_failure());
}

future::Future<TxnResult> EtcdTxn::Commit() {
  if (committed_) return future::Future<TxnResult>();
  // Checked before anything is set up; committed_ stays false on this path.
  if (window_->closed()) {
    return future::MakeReadyFuture(FailedWith<TxnResult>(Error(-1, "key-value component is shutting down")));
  }
  auto promise = std::make_shared<future::Promise<TxnResult>>();
  auto result = promise->GetFuture();
  auto response = std::make_shared<etcdserverpb::TxnResponse>();
  UnaryCall call;
  call.method = "/etcdserverpb.KV/Txn";
  // The call gets its own copy and no callback captures this, so the transaction object may go
  // away while an attempt is still under way.
  call.request = std::make_shared<etcdserverpb::TxnRequest>(request_);
  call.response = response;
  call.timeout = kUnaryCallTimeout;
  call.bounds = BoundsOfNewCall(kWholeCallTimeout);
  call.before_send = [](const UnaryAttempt& attempt) {
    COORD_LOG(debug) << "call_id:" << attempt.call_id;
    return true;
  };
  call.unsent = [promise](const Error& error, const UnaryAttempt&) {
    promise->SetResult(FailedWith<TxnResult>(error));
  };
  call.answer = [promise, response, token = token_](const grpc::Status& status, const UnaryAttempt& attempt,
                                                    bool may_retry) -> NextAttempt {
    TxnResult outcome = util::FromEtcd(status, *response);
    if (NextAttempt retry = RetryAfter(outcome.error, attempt, may_retry, *token)) {
      COORD_LOG(warning) << "Commit retry.";
      return retry;
    }
    // An answer that earns a retry returns above, so the promise is set once, with the last
    // answer; returning no next attempt ends the call.
    promise->SetResult(std::move(outcome));
    return std::nullopt;
  };
  committed_ = StartUnaryCall(window_, token_, std::move(call));
  return result;
}

}  // namespace dovex::orvo::common::coordinator::etcd
