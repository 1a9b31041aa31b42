#include "common/coordinator/etcd/etcd_txn.h"

#include "common/coordinator/etcd/etcd_util.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {
using TxnHolder = AsyncResponse<etcdserverpb::TxnResponse, TxnResult>;
}  // namespace

EtcdTxn::EtcdTxn(std::shared_ptr<KVWindow> window, std::shared_ptr<AuthToken> token)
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

future::Future<TxnResult> EtcdTxn::Commit() { return CommitAttempt(0); }

future::Future<TxnResult> EtcdTxn::CommitAttempt(int attempt) {
  if (committed_) return future::Future<TxnResult>();
  if (window_->closed()) {
    return future::MakeReadyFuture(FailedWith<TxnResult>(Error(-1, "key-value component is shutting down")));
  }
  uint64_t call_id = 0;
  auto call = window_->CreateCall(&call_id);
  future::Future<TxnResult> failed;
  if (!AddTokenToContext<TxnResult>(token_, &call->context, &failed)) {
    window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(debug) << "call_id:" << call_id;
  auto holder = std::make_shared<TxnHolder>();
  auto window = window_;
  auto token = token_;
  call->callback = [holder, window, token, request = request_, attempt]() {
    TxnResult result = util::FromEtcd(holder->status, holder->response);
    if (!util::IsWorthRetry(result.error)) {
      holder->promise.SetResult(std::move(result));
      return;
    }
    COORD_LOG(warning) << "Commit retry.";
    if (util::IsAuthTokenError(result.error)) token->Reset();
    RetryAfterBackoff(window.get(), attempt, holder, std::move(result), [window] { return window->closed(); },
                      [window, token, request, attempt] {
                        EtcdTxn retry(window, token);
                        retry.request_ = request;
                        return retry.CommitAttempt(attempt + 1);
                      });
  };
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = window_->stub()->AsyncTxn(&call->context, request_, window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  committed_ = true;
  return holder->promise.GetFuture();
}

}  // namespace dovex::orvo::common::coordinator::etcd
