/*
 * Builds the operations, options and compares that op.h declares. A factory sets an operation's
 * kind and operands first and then runs the options over it in list order, each option being a
 * stored function that writes the private fields. That order matters: the prefix and from-key
 * options read the key and may replace it, and when two options write the same field the later one
 * wins. Compares work separately: a target factory fixes what is compared, and Compare then checks
 * that the operand fits that target.
 */
#include "common/coordinator/op.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/coordinator/lease.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator {

namespace {

Slice<unsigned char> SingleByte(unsigned char byte) {
  return Slice<unsigned char>(std::make_shared<Slice<unsigned char>::Buffer>(1, byte), 0, 1);
}

// Both options write end_, so together the later one would silently decide the range. OpGet and
// OpDelete call this before they build the real operation.
void RejectPrefixWithFromKey(std::initializer_list<OpOption> opts) {
  if (Op::IsOptsWithPrefix(opts) && Op::IsOptsWithFromKey(opts)) {
    throw std::invalid_argument(
        "`WithPrefix` and `WithFromKey` cannot be set at the same time, choose one");
  }
}

}  // namespace

// ---- Op ----

Op::Op() = default;

// Lets Txn() return a reference for an operation that has no transaction part. All such operations
// share this one empty, constant object.
const TxnOps& Op::NoTxnOps() {
  static const TxnOps kNone;
  return kNone;
}
Op::~Op() = default;
// A moved-from transaction keeps its type_ but loses txn_, so its compare and operation lists then
// read as empty.
Op::Op(Op&&) noexcept = default;
Op& Op::operator=(Op&&) noexcept = default;

Op::Op(const Op& other) { *this = other; }

// Written out because the unique_ptr member rules out a default copy. Every new field of Op must
// be added here too, or copies, including those made when operations are put into a transaction,
// lose it.
Op& Op::operator=(const Op& other) {
  if (this == &other) return *this;
  type_ = other.type_;
  key_ = other.key_;
  end_ = other.end_;
  value_ = other.value_;
  limit_ = other.limit_;
  sort_ = other.sort_;
  serializable_ = other.serializable_;
  keys_only_ = other.keys_only_;
  count_only_ = other.count_only_;
  min_mod_rev_ = other.min_mod_rev_;
  max_mod_rev_ = other.max_mod_rev_;
  min_create_rev_ = other.min_create_rev_;
  max_create_rev_ = other.max_create_rev_;
  rev_ = other.rev_;
  prev_kv_ = other.prev_kv_;
  check_watch_ = other.check_watch_;
  fragment_ = other.fragment_;
  ignore_value_ = other.ignore_value_;
  ignore_lease_ = other.ignore_lease_;
  progress_notify_ = other.progress_notify_;
  created_notify_ = other.created_notify_;
  filter_put_ = other.filter_put_;
  filter_delete_ = other.filter_delete_;
  lease_ = other.lease_;
  // Copies the lists themselves, so nested transactions are duplicated at every depth and changing
  // one copy leaves the other alone. sort_ above can be shared because it points to a const
  // object.
  txn_ = other.txn_ ? std::make_unique<TxnOps>(*other.txn_) : nullptr;
  with_prefix_ = other.with_prefix_;
  with_from_key_ = other.with_from_key_;
  return *this;
}

Op Op::OpGet(Slice<unsigned char> key) {
  Op op;
  op.type_ = kGet;
  op.key_ = std::move(key);
  return op;
}

// The key goes in before the options run because WithPrefix computes the range end from it.
Op Op::OpGet(Slice<unsigned char> key, std::initializer_list<OpOption> opts) {
  RejectPrefixWithFromKey(opts);
  Op op = OpGet(std::move(key));
  op.ApplyOpts(opts);
  return op;
}

Op Op::OpPut(Slice<unsigned char> key, Slice<unsigned char> value) {
  Op op;
  op.type_ = kPut;
  op.key_ = std::move(key);
  op.value_ = std::move(value);
  return op;
}

Op Op::OpPut(Slice<unsigned char> key, Slice<unsigned char> value,
             std::initializer_list<OpOption> opts) {
  Op op = OpPut(std::move(key), std::move(value));
  op.ApplyOpts(opts);
  return op;
}

Op Op::OpDelete(Slice<unsigned char> key) {
  Op op;
  op.type_ = kDelete;
  op.key_ = std::move(key);
  return op;
}

Op Op::OpDelete(Slice<unsigned char> key, std::initializer_list<OpOption> opts) {
  RejectPrefixWithFromKey(opts);
  Op op = OpDelete(std::move(key));
  op.ApplyOpts(opts);
  return op;
}

Op Op::OpWatch(Slice<unsigned char> key, const std::vector<OpOption>& opts) {
  Op op;
  op.type_ = kWatch;
  op.key_ = std::move(key);
  op.ApplyOpts(opts);
  return op;
}

// Leaves the compares and else-operations empty. The list is copied, so the caller may change its
// own vector afterwards.
Op Op::OpTxn(const std::vector<Op>& then_ops) {
  Op op;
  op.type_ = kTxn;
  op.txn_ = std::make_unique<TxnOps>();
  op.txn_->then_ops = then_ops;
  return op;
}

Op Op::OpTxn(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
             const std::vector<Op>& else_ops) {
  Op op;
  op.type_ = kTxn;
  op.txn_ = std::make_unique<TxnOps>();
  op.txn_->cmps = cmps;
  op.txn_->then_ops = then_ops;
  op.txn_->else_ops = else_ops;
  return op;
}

// With {WithLimit(5), WithLimit(1)} the limit ends up as 1.
void Op::ApplyOpts(std::initializer_list<OpOption> opts) {
  for (const auto& opt : opts) opt(*this);
}

// Takes the vectors that WithTop and its shorthands return, which the initializer_list overloads
// of OpGet and OpDelete do not accept.
void Op::ApplyOpts(const std::vector<OpOption>& opts) {
  for (const auto& opt : opts) opt(*this);
}

// An option is an opaque function, so the only way to recognise it is to run the list on a scratch
// operation and read the flag. A WithPrefix given to OpGet therefore runs three times: once here,
// once in IsOptsWithFromKey and once on the real operation.
bool Op::IsOptsWithPrefix(std::initializer_list<OpOption> opts) {
  Op op;
  op.ApplyOpts(opts);
  return op.with_prefix_;
}

bool Op::IsOptsWithFromKey(std::initializer_list<OpOption> opts) {
  Op op;
  op.ApplyOpts(opts);
  return op.with_from_key_;
}

// ---- OpOption ----

OpOption OpOption::WithLimit(int n) {
  return OpOption([n](Op& op) { op.limit_ = n; });
}

OpOption OpOption::WithRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.rev_ = rev; });
}

OpOption OpOption::WithSort(SortOption::Target target, SortOption::Order order) {
  // With NONE, IsSortOptionValid is false, and SortTarget and SortOrder both return 0.
  if (target == SortOption::KEY && order == SortOption::ASCEND) order = SortOption::NONE;
  return OpOption([target, order](Op& op) {
    op.sort_ = std::make_shared<const SortOption>(SortOption{target, order});
  });
}

OpOption OpOption::WithPrefix() {
  return OpOption([](Op& op) {
    COORD_LOG(debug) << "WithPrefix";
    if (op.key_.empty()) {
      // Left open by the design: an empty key stands for the byte 1.
      op.key_ = SingleByte(1);
      op.end_ = op.key_;
      COORD_LOG(debug) << "WithPrefix1";
    }
    // Computed once from the key as it is now; a later Op::WithKey does not update the range end.
    op.end_ = op_util::GetPrefix(op.key_);
    op.with_prefix_ = true;
  });
}

OpOption OpOption::WithFromKey() {
  return OpOption([](Op& op) {
    COORD_LOG(debug) << "WithFromKey";
    if (op.key_.empty()) {
      op.key_ = SingleByte(1);
      COORD_LOG(debug) << "WithFromKey1";
    }
    // In etcd's API a range end of a single zero byte means all keys from the start key onwards.
    op.end_ = SingleByte(0);
    op.with_from_key_ = true;
  });
}

// Sets no flag, so the prefix and from-key check does not notice it. Next to one of those options,
// the later in the list decides the end.
OpOption OpOption::WithRange(Slice<unsigned char> end) {
  return OpOption([end](Op& op) { op.end_ = end; });
}

OpOption OpOption::WithCheckWatch() {
  return OpOption([](Op& op) {
    COORD_LOG(debug) << "WithCheckWatch";
    op.check_watch_ = true;
  });
}

OpOption OpOption::WithSerializable() {
  return OpOption([](Op& op) { op.serializable_ = true; });
}
OpOption OpOption::WithKeysOnly() {
  return OpOption([](Op& op) { op.keys_only_ = true; });
}
OpOption OpOption::WithCountOnly() {
  return OpOption([](Op& op) { op.count_only_ = true; });
}
OpOption OpOption::WithMinModRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.min_mod_rev_ = rev; });
}
OpOption OpOption::WithMaxModRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.max_mod_rev_ = rev; });
}
OpOption OpOption::WithMinCreateRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.min_create_rev_ = rev; });
}
OpOption OpOption::WithMaxCreateRev(int64_t rev) {
  return OpOption([rev](Op& op) { op.max_create_rev_ = rev; });
}
OpOption OpOption::WithProgressNotify() {
  return OpOption([](Op& op) { op.progress_notify_ = true; });
}
OpOption OpOption::WithCreatedNotify() {
  return OpOption([](Op& op) { op.created_notify_ = true; });
}
OpOption OpOption::WithFilterPut() {
  return OpOption([](Op& op) { op.filter_put_ = true; });
}
OpOption OpOption::WithFilterDelete() {
  return OpOption([](Op& op) { op.filter_delete_ = true; });
}
OpOption OpOption::WithPrevKV() {
  return OpOption([](Op& op) { op.prev_kv_ = true; });
}
OpOption OpOption::WithFragment() {
  return OpOption([](Op& op) { op.fragment_ = true; });
}
OpOption OpOption::WithIgnoreValue() {
  return OpOption([](Op& op) { op.ignore_value_ = true; });
}
OpOption OpOption::WithIgnoreLease() {
  return OpOption([](Op& op) { op.ignore_lease_ = true; });
}

OpOption OpOption::WithLease(int64_t lease_id) {
  return OpOption([lease_id](Op& op) {
    COORD_LOG(debug) << "WithLease, lease id:" << lease_id;
    op.lease_ = lease_id;
  });
}

// The sort puts the wanted key first and the limit keeps only that one. For CREATE with ASCEND and
// keys created at revisions 7, 3 and 9, the one from 3 remains.
std::vector<OpOption> OpOption::WithTop(SortOption::Target target, SortOption::Order order) {
  return {WithPrefix(), WithSort(target, order), WithLimit(1)};
}
std::vector<OpOption> OpOption::WithFirstCreate() {
  return WithTop(SortOption::CREATE, SortOption::ASCEND);
}
std::vector<OpOption> OpOption::WithLastCreate() {
  return WithTop(SortOption::CREATE, SortOption::DESCEND);
}
// WithSort turns this pair into no sort at all, so the result rests on the store returning a range
// in ascending key order, as etcd does.
std::vector<OpOption> OpOption::WithFirstKey() {
  return WithTop(SortOption::KEY, SortOption::ASCEND);
}
std::vector<OpOption> OpOption::WithLastKey() {
  return WithTop(SortOption::KEY, SortOption::DESCEND);
}
std::vector<OpOption> OpOption::WithFirstRev() {
  return WithTop(SortOption::MOD, SortOption::ASCEND);
}
std::vector<OpOption> OpOption::WithLastRev() {
  return WithTop(SortOption::MOD, SortOption::DESCEND);
}

LeaseOption LeaseOption::WithAttachedKeys() {
  return LeaseOption([](LeaseOp& op) { op.attached_keys = true; });
}

// ---- Cmp ----

namespace {
// A default-constructed Cmp ends here with target -1, a number given to a VALUE compare with
// target 3.
[[noreturn]] void ThrowInvalidCompareType(int32_t target) {
  throw std::runtime_error("Invalid compare type: " + std::to_string(target));
}
}  // namespace

void Cmp::set_item(int64_t v) {
  switch (target_) {
    case VERSION:
    case CREATE:
    case MOD:
    case LEASE:
      item_ = v;
      return;
    default:
      ThrowInvalidCompareType(target_);
  }
}

void Cmp::set_value(Slice<unsigned char> v) {
  if (target_ != VALUE) ThrowInvalidCompareType(target_);
  value_ = std::move(v);
}

// An unknown operator throws in CmpResult before cmp is changed.
Cmp& Cmp::Compare(Cmp& cmp, const char* op, int64_t v) {
  cmp.result_ = op_util::CmpResult(op);
  cmp.set_item(v);
  return cmp;
}

// Inside the body cmp is an lvalue, so this calls the reference overload and not itself. Returning
// a copy keeps the result valid after the temporary is gone.
Cmp Cmp::Compare(Cmp&& cmp, const char* op, int64_t v) {
  return Cmp(Compare(cmp, op, v));
}

Cmp& Cmp::Compare(Cmp& cmp, const char* op, Slice<unsigned char> v) {
  cmp.result_ = op_util::CmpResult(op);
  cmp.set_value(std::move(v));
  return cmp;
}

Cmp Cmp::Compare(Cmp&& cmp, const char* op, Slice<unsigned char> v) {
  return Cmp(Compare(cmp, op, std::move(v)));
}

// Uses the current key, so a new key must be set with WithKey before this call.
Cmp& Cmp::WithPrefix() {
  end_ = op_util::GetPrefix(key_);
  return *this;
}

namespace op_util {

Cmp::Result CmpResult(char op) {
  switch (op) {
    case '=': return Cmp::EQUAL;
    case '>': return Cmp::GREATER;
    case '<': return Cmp::LESS;
    case '!': return Cmp::NOT_EQUAL;
    default:
      throw std::invalid_argument(std::string("Unknown compare result_: ") + op);
  }
}

// The null check has to come before strlen. Single characters go to the char overload, so "!" and
// "!=" give the same result, while "", "==" and ">=" all throw.
Cmp::Result CmpResult(const char* op) {
  if (op == nullptr) throw std::invalid_argument("compare result_ is null.");
  if (std::strlen(op) == 1) return CmpResult(op[0]);
  if (std::strcmp(op, "!=") == 0) return Cmp::NOT_EQUAL;
  throw std::invalid_argument(std::string("Unknown compare result_: ") + op);
}

}  // namespace op_util

}  // namespace dovex::orvo::common::coordinator
