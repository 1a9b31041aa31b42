// A transaction of the etcd backend: filled, then committed once with one
// asynchronous etcd Txn call on the key-value component's call window.
#pragma once

#include <memory>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/txn.h"
#include "etcdserverpb/rpc.pb.h"

namespace dovex::orvo::common::coordinator::etcd {

class EtcdTxn : public Txn {
 public:
  // window: the key-value component's.
  EtcdTxn(std::shared_ptr<AsyncCallWindow> window, std::shared_ptr<AuthToken> token);
  EtcdTxn(const EtcdTxn&) = delete;
  EtcdTxn& operator=(const EtcdTxn&) = delete;

  // Sends the request. A connection or token failure is sent again after a
  // short growing pause until an answer that is not worth a retry arrives; the
  // future completes once, with that answer. A second Commit after a sent one
  // returns an invalid future. When no token can be had the future is already
  // complete with the token error and Commit may be called again.
  future::Future<TxnResult> Commit() override;

  const etcdserverpb::TxnRequest& request() const { return request_; }

 protected:
  void FillCmps(std::initializer_list<Cmp> cmps) override;
  void FillThenOps(std::initializer_list<Op> ops) override;
  void FillElseOps(std::initializer_list<Op> ops) override;

 private:
  std::shared_ptr<AsyncCallWindow> window_;
  std::shared_ptr<AuthToken> token_;
  etcdserverpb::TxnRequest request_;
  bool committed_ = false;
};

}  // namespace dovex::orvo::common::coordinator::etcd
