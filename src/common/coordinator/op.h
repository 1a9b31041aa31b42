// How a caller describes what it wants from the store, whatever the backend:
// operations (Op) changed by options (OpOption), compares of transactions
// (Cmp). The enumerations use etcd's numbers so that they pass unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/coordinator/slice.h"

namespace dovex::orvo::common::coordinator {

class Op;
struct LeaseOp;

struct SortOption {
  enum Target : int32_t { KEY = 0, VERSION = 1, CREATE = 2, MOD = 3, VALUE = 4 };
  enum Order : int32_t { NONE = 0, ASCEND = 1, DESCEND = 2 };
  Target target = KEY;
  Order order = NONE;
};

// One change to an Op. It keeps its arguments by value, so it can be copied and
// applied to any number of operations; an empty option changes nothing.
class OpOption {
 public:
  OpOption() = default;
  explicit OpOption(std::function<void(Op&)> apply) : apply_(std::move(apply)) {}
  void operator()(Op& op) const {
    if (apply_) apply_(op);
  }

  static OpOption WithLimit(int n);
  static OpOption WithRev(int64_t rev);
  // KEY with ASCEND is stored as order NONE: such a read carries no sort.
  static OpOption WithSort(SortOption::Target target, SortOption::Order order);
  // Every key that begins with the operation's key.
  static OpOption WithPrefix();
  // From the key to the end of the key space (from byte 1 when the key is empty).
  static OpOption WithFromKey();
  static OpOption WithRange(Slice<unsigned char> end);
  static OpOption WithCheckWatch();
  static OpOption WithSerializable();
  static OpOption WithKeysOnly();
  static OpOption WithCountOnly();
  static OpOption WithMinModRev(int64_t rev);
  static OpOption WithMaxModRev(int64_t rev);
  static OpOption WithMinCreateRev(int64_t rev);
  static OpOption WithMaxCreateRev(int64_t rev);
  static OpOption WithProgressNotify();
  static OpOption WithCreatedNotify();
  static OpOption WithFilterPut();
  static OpOption WithFilterDelete();
  static OpOption WithPrevKV();
  static OpOption WithFragment();
  static OpOption WithIgnoreValue();
  static OpOption WithIgnoreLease();
  static OpOption WithLease(int64_t lease_id);
  // WithPrefix, WithSort(target, order), WithLimit(1), in this order.
  static std::vector<OpOption> WithTop(SortOption::Target target, SortOption::Order order);
  static std::vector<OpOption> WithFirstCreate();
  static std::vector<OpOption> WithLastCreate();
  static std::vector<OpOption> WithFirstKey();
  static std::vector<OpOption> WithLastKey();
  static std::vector<OpOption> WithFirstRev();
  static std::vector<OpOption> WithLastRev();

 private:
  std::function<void(Op&)> apply_;
};

// The same idea for lease operations.
class LeaseOption {
 public:
  LeaseOption() = default;
  explicit LeaseOption(std::function<void(LeaseOp&)> apply) : apply_(std::move(apply)) {}
  void operator()(LeaseOp& op) const {
    if (apply_) apply_(op);
  }
  static LeaseOption WithAttachedKeys();

 private:
  std::function<void(LeaseOp&)> apply_;
};

// One compare of a transaction: a target of a key (or of every key in
// [key, end)) against a number or a value.
class Cmp {
 public:
  enum Result : int32_t { EQUAL = 0, GREATER = 1, LESS = 2, NOT_EQUAL = 3 };
  enum Target : int32_t { VERSION = 0, CREATE = 1, MOD = 2, VALUE = 3, LEASE = 4 };

  Cmp() = default;

  static Cmp Version(Slice<unsigned char> key) { return Cmp(VERSION, std::move(key)); }
  static Cmp CreateRevision(Slice<unsigned char> key) { return Cmp(CREATE, std::move(key)); }
  static Cmp ModRevision(Slice<unsigned char> key) { return Cmp(MOD, std::move(key)); }
  static Cmp Value(Slice<unsigned char> key) { return Cmp(VALUE, std::move(key)); }
  static Cmp Lease(Slice<unsigned char> key) { return Cmp(LEASE, std::move(key)); }

  // Sets the operator (op_util::CmpResult of op) and the operand. A number
  // fits only VERSION, CREATE, MOD and LEASE, a slice only VALUE; otherwise
  // std::runtime_error "Invalid compare type: <target>". On a variable the
  // compare itself is returned, on a temporary a copy.
  static Cmp& Compare(Cmp& cmp, const char* op, int64_t v);
  static Cmp Compare(Cmp&& cmp, const char* op, int64_t v);
  static Cmp& Compare(Cmp& cmp, const char* op, Slice<unsigned char> v);
  static Cmp Compare(Cmp&& cmp, const char* op, Slice<unsigned char> v);

  void set_item(int64_t v);
  void set_value(Slice<unsigned char> v);
  void WithKey(Slice<unsigned char> key) { key_ = std::move(key); }
  void WithValue(Slice<unsigned char> value) { value_ = std::move(value); }
  Cmp& WithRange(Slice<unsigned char> end) {
    end_ = std::move(end);
    return *this;
  }
  Cmp& WithPrefix();

  int32_t get_result() const { return result_; }
  int32_t get_target() const { return target_; }
  const Slice<unsigned char>& Key() const { return key_; }
  int64_t Item() const { return item_; }
  const Slice<unsigned char>& Value() const { return value_; }
  const Slice<unsigned char>& End() const { return end_; }

 private:
  Cmp(Target target, Slice<unsigned char> key) : target_(target), key_(std::move(key)) {}

  int32_t result_ = -1;  // -1 until Compare
  int32_t target_ = -1;  // -1 until a target factory
  Slice<unsigned char> key_;
  int64_t item_ = 0;
  Slice<unsigned char> value_;
  Slice<unsigned char> end_;
};

namespace op_util {
// "=" EQUAL, ">" GREATER, "<" LESS, "!" or "!=" NOT_EQUAL; anything else throws
// std::invalid_argument.
Cmp::Result CmpResult(char op);
Cmp::Result CmpResult(const char* op);
}  // namespace op_util

// Compares, then-operations and else-operations of a transaction operation.
struct TxnOps {
  std::vector<Cmp> cmps;
  std::vector<Op> then_ops;
  std::vector<Op> else_ops;
};

// One operation with its key, range end, value and every modifier of etcd's
// key-value API. A plain value: nothing in it refers to a backend.
class Op {
 public:
  enum OpType : int32_t { kNone = 0, kGet = 1, kPut = 2, kDelete = 3, kTxn = 4, kWatch = 5 };

  Op();
  Op(const Op&);
  Op& operator=(const Op&);
  Op(Op&&) noexcept;
  Op& operator=(Op&&) noexcept;
  ~Op();

  // OpGet and OpDelete with options throw std::invalid_argument when both
  // WithPrefix and WithFromKey are among them.
  static Op OpGet(Slice<unsigned char> key);
  static Op OpGet(Slice<unsigned char> key, std::initializer_list<OpOption> opts);
  static Op OpPut(Slice<unsigned char> key, Slice<unsigned char> value);
  static Op OpPut(Slice<unsigned char> key, Slice<unsigned char> value,
                  std::initializer_list<OpOption> opts);
  static Op OpDelete(Slice<unsigned char> key);
  static Op OpDelete(Slice<unsigned char> key, std::initializer_list<OpOption> opts);
  static Op OpWatch(Slice<unsigned char> key, const std::vector<OpOption>& opts);
  static Op OpTxn(const std::vector<Op>& then_ops);
  static Op OpTxn(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
                  const std::vector<Op>& else_ops);

  void ApplyOpts(std::initializer_list<OpOption> opts);
  void ApplyOpts(const std::vector<OpOption>& opts);
  static bool IsOptsWithPrefix(std::initializer_list<OpOption> opts);
  static bool IsOptsWithFromKey(std::initializer_list<OpOption> opts);

  void WithKey(Slice<unsigned char> key) { key_ = std::move(key); }
  void WithValue(Slice<unsigned char> value) { value_ = std::move(value); }
  void WithRange(Slice<unsigned char> end) { end_ = std::move(end); }

  int32_t Type() const { return type_; }
  bool IsGet() const { return type_ == kGet; }
  bool IsPut() const { return type_ == kPut; }
  bool IsDelete() const { return type_ == kDelete; }
  bool IsTxn() const { return type_ == kTxn; }
  bool IsWatch() const { return type_ == kWatch; }

  const Slice<unsigned char>& Key() const { return key_; }
  const Slice<unsigned char>& Range() const { return end_; }
  const Slice<unsigned char>& Value() const { return value_; }
  int32_t Limit() const { return limit_; }
  // A sort option is set and its order is not NONE.
  bool IsSortOptionValid() const { return sort_ && sort_->order != SortOption::NONE; }
  int32_t SortTarget() const { return IsSortOptionValid() ? sort_->target : 0; }
  int32_t SortOrder() const { return IsSortOptionValid() ? sort_->order : 0; }
  bool IsSerializable() const { return serializable_; }
  bool IsKeysOnly() const { return keys_only_; }
  bool IsCountOnly() const { return count_only_; }
  int64_t MinModRev() const { return min_mod_rev_; }
  int64_t MaxModRev() const { return max_mod_rev_; }
  int64_t MinCreateRev() const { return min_create_rev_; }
  int64_t MaxCreateRev() const { return max_create_rev_; }
  int64_t Rev() const { return rev_; }
  bool IsPrevKV() const { return prev_kv_; }
  bool IsCheckWatchKV() const { return check_watch_; }
  bool IsWithFragment() const { return fragment_; }
  bool IsIgnoreValue() const { return ignore_value_; }
  bool IsIgnoreLease() const { return ignore_lease_; }
  bool IsWithProgressNotify() const { return progress_notify_; }
  bool IsWithFilterPut() const { return filter_put_; }
  bool IsWithFilterDelete() const { return filter_delete_; }
  int64_t Lease() const { return lease_; }
  const TxnOps& Txn() const { return txn_ ? *txn_ : NoTxnOps(); }
  const std::vector<Cmp>& Cmps() const { return Txn().cmps; }
  const std::vector<Op>& ThenOps() const { return Txn().then_ops; }
  const std::vector<Op>& ElseOps() const { return Txn().else_ops; }

 private:
  friend class OpOption;
  static const TxnOps& NoTxnOps();

  int32_t type_ = kNone;
  Slice<unsigned char> key_;
  Slice<unsigned char> end_;
  Slice<unsigned char> value_;
  int32_t limit_ = 0;
  std::shared_ptr<const SortOption> sort_;
  bool serializable_ = false;
  bool keys_only_ = false;
  bool count_only_ = false;
  int64_t min_mod_rev_ = 0;
  int64_t max_mod_rev_ = 0;
  int64_t min_create_rev_ = 0;
  int64_t max_create_rev_ = 0;
  int64_t rev_ = 0;
  bool prev_kv_ = false;
  bool check_watch_ = false;
  bool fragment_ = false;
  bool ignore_value_ = false;
  bool ignore_lease_ = false;
  bool progress_notify_ = false;
  bool created_notify_ = false;
  bool filter_put_ = false;
  bool filter_delete_ = false;
  int64_t lease_ = 0;
  std::unique_ptr<TxnOps> txn_;  // null for every kind but a transaction; copied element by element
  bool with_prefix_ = false;
  bool with_from_key_ = false;
};

}  // namespace dovex::orvo::common::coordinator
