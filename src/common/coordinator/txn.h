// One transaction: compares, then-operations and else-operations, committed
// once.
#pragma once

#include <initializer_list>
#include <vector>

#include "common/coordinator/future.h"
#include "common/coordinator/op.h"
#include "common/coordinator/result.h"

namespace dovex::orvo::common::coordinator {

// Filled through the guarded entry points If, Then and Else, then committed;
// meant for one thread at a time. Compares can only come first and each part
// can be filled once: a fill its guard refuses is skipped silently, and Commit
// sends what was filled.
class Txn {
 public:
  virtual ~Txn() = default;

  // The future completes with succeeded telling which branch ran; its error is
  // OK whenever the store answered.
  virtual future::Future<TxnResult> Commit() = 0;

  Txn& If(std::initializer_list<Cmp> cmps) {
    if (!cmps_set_ && !then_set_ && !else_set_) {
      cmps_set_ = true;
      FillCmps(cmps);
    }
    return *this;
  }
  Txn& Then(std::initializer_list<Op> ops) {
    if (!then_set_ && !else_set_) {
      then_set_ = true;
      FillThenOps(ops);
    }
    return *this;
  }
  Txn& Else(std::initializer_list<Op> ops) {
    if (!else_set_) {
      else_set_ = true;
      FillElseOps(ops);
    }
    return *this;
  }

 protected:
  // Backends only append; the guards above decide what is filled.
  virtual void FillCmps(std::initializer_list<Cmp> cmps) = 0;
  virtual void FillThenOps(std::initializer_list<Op> ops) = 0;
  virtual void FillElseOps(std::initializer_list<Op> ops) = 0;

 private:
  bool cmps_set_ = false;
  bool then_set_ = false;
  bool else_set_ = false;
};

// A transaction that keeps its parts and commits them whole, as one
// transaction operation (Op::OpTxn): for clients that wrap another one or
// stand in for a store.
class CollectingTxn : public Txn {
 public:
  future::Future<TxnResult> Commit() final { return CommitOp(Op::OpTxn(cmps_, then_, else_)); }

 protected:
  virtual future::Future<TxnResult> CommitOp(const Op& txn) = 0;

  void FillCmps(std::initializer_list<Cmp> cmps) override {
    cmps_.insert(cmps_.end(), cmps.begin(), cmps.end());
  }
  void FillThenOps(std::initializer_list<Op> ops) override {
    then_.insert(then_.end(), ops.begin(), ops.end());
  }
  void FillElseOps(std::initializer_list<Op> ops) override {
    else_.insert(else_.end(), ops.begin(), ops.end());
  }

 private:
  std::vector<Cmp> cmps_;
  std::vector<Op> then_;
  std::vector<Op> else_;
};

}  // namespace dovex::orvo::common::coordinator
