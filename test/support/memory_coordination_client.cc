/*
 * Keeps a versioned key space in memory and answers key-value calls and transactions from it with
 * futures that are already complete. MemoryKV and MemoryTxn turn each request into an Op and pass
 * a function to Store::Call, which takes the lock, runs it, advances the revision if it wrote and
 * applies the failures a test has set. The client, its MemoryKV and every MemoryTxn share one
 * Store by shared_ptr, so a transaction object may outlive the client. Apart from Call, the
 * Store's methods expect the lock to be held already.
 */
#include "memory_coordination_client.h"

#include <vector>

#include "common/coordinator/kv.h"
#include "common/coordinator/op.h"
#include "common/coordinator/txn.h"
#include "common/error_code.h"

namespace dovex::orvo::testing {

namespace coord = common::coordinator;
using coord::future::Future;
using coord::future::MakeReadyFuture;
using Bytes = coord::Slice<unsigned char>;

namespace {

// With keys_only the value stays unset, while the revisions, version and lease are filled in.
coord::KeyValue ToKeyValue(const std::string& key, const MemoryCoordinationClient::Record& r,
                           bool keys_only) {
  coord::KeyValue kv;
  kv.key = Bytes(key);
  if (!keys_only) kv.value = Bytes(r.value);
  kv.create_revision = r.create_revision;
  kv.mod_revision = r.mod_revision;
  kv.version = r.version;
  kv.lease = r.lease;
  return kv;
}

// A finished future whose result has only its error set; the revision keeps its default.
template <class Result>
Future<Result> Failed(const coord::Error& error) {
  Result result;
  result.error = error;
  return MakeReadyFuture(std::move(result));
}

template <class Result>
Future<Result> NotOffered() {
  return Failed<Result>(coord::Error(error::NET_ERR_FUNC_NOT_IMPLEMENTED_SERVER));
}

}  // namespace

// The key space and its revision. Every operation takes the lock for its whole
// length, so transactions are atomic.
class MemoryCoordinationClient::Store {
 public:
  // The writes of one call: they all get the revision after the current one.
  struct Batch {
    int64_t revision;
    // Set by a Put and by each key erased. A call that leaves it false, such as a delete of a
    // missing key, does not use up a revision.
    bool wrote = false;
  };

  // Not recursive: a method that runs inside Call must not lock it again.
  mutable std::mutex mu;
  KeySpace keys;
  int64_t revision = 1;  // etcd's first revision
  coord::Error failure;  // set: every call answers it
  coord::Error lost;     // with answers_to_lose: a call takes effect, then answers it
  int answers_to_lose = 0;

  // The keys an operation's key and range end select, in byte order.
  std::vector<KeySpace::iterator> Select(const Bytes& key_bytes, const Bytes& end_bytes) {
    std::vector<KeySpace::iterator> selected;
    const std::string key = key_bytes.string();
    const std::string end = end_bytes.string();
    if (end.empty()) {
      auto it = keys.find(key);
      if (it != keys.end()) selected.push_back(it);
      return selected;
    }
    // An end of one NUL byte means no upper bound. It is built by length because the literal "\0"
    // would convert to an empty string, which selects a single key.
    const bool to_the_end = end == std::string(1, '\0');
    // The end itself is excluded: of the keys a, b and c, key "a" with end "c" selects a and b.
    for (auto it = keys.lower_bound(key); it != keys.end(); ++it) {
      if (!to_the_end && it->first >= end) break;
      selected.push_back(it);
    }
    return selected;
  }

  coord::RangeResult Range(const coord::Op& op) {
    coord::RangeResult result;
    const auto selected = Select(op.Key(), op.Range());
    // The count is taken before the limit. With 5 matching keys and limit 2, count is 5, more is
    // true and two pairs are returned. A count-only request gets the same count and more, but no
    // pairs.
    result.count = static_cast<int32_t>(selected.size());
    const size_t limit = op.Limit() > 0 ? static_cast<size_t>(op.Limit()) : selected.size();
    result.more = selected.size() > limit;
    if (!op.IsCountOnly()) {
      for (size_t i = 0; i < selected.size() && i < limit; ++i) {
        result.kvs.push_back(ToKeyValue(selected[i]->first, selected[i]->second, op.IsKeysOnly()));
      }
    }
    result.revision = revision;
    return result;
  }

  coord::PutResult Put(const coord::Op& op, Batch* batch) {
    coord::PutResult result;
    const std::string key = op.Key().string();
    // Looked up before keys[key] below, which creates a missing record; after that an old pair
    // could not be told from a new one.
    auto it = keys.find(key);
    if (it != keys.end() && op.IsPrevKV()) result.prev_kv = ToKeyValue(key, it->second, false);
    Record& record = keys[key];
    // Version 0 marks a record just created, since each put raises it. From store revision 1, a
    // first put gives create 2, mod 2, version 1, and a second gives create 2, mod 3, version 2. A
    // key deleted and put again starts over at version 1.
    if (record.version == 0) record.create_revision = batch->revision;
    record.mod_revision = batch->revision;
    ++record.version;
    if (!op.IsIgnoreValue()) record.value = op.Value().string();
    // The lease is only recorded as a number; no key here expires with it.
    if (!op.IsIgnoreLease()) record.lease = op.Lease();
    batch->wrote = true;
    return result;
  }

  coord::DeleteRangeResult Delete(const coord::Op& op, Batch* batch) {
    coord::DeleteRangeResult result;
    // Erasing from a map invalidates only the erased iterator, so the others Select returned stay
    // usable. The old pair has to be copied before the erase.
    for (auto it : Select(op.Key(), op.Range())) {
      if (op.IsPrevKV()) result.prev_kvs.push_back(ToKeyValue(it->first, it->second, false));
      keys.erase(it);
      ++result.deleted;
      batch->wrote = true;
    }
    return result;
  }

  // A relation outside these four never holds.
  static bool Holds(int64_t have, int32_t relation, int64_t want) {
    switch (relation) {
      case coord::Cmp::EQUAL: return have == want;
      case coord::Cmp::GREATER: return have > want;
      case coord::Cmp::LESS: return have < want;
      case coord::Cmp::NOT_EQUAL: return have != want;
    }
    return false;
  }

  static bool Holds(const coord::Cmp& cmp, const Record& r) {
    switch (cmp.get_target()) {
      case coord::Cmp::VERSION: return Holds(r.version, cmp.get_result(), cmp.Item());
      case coord::Cmp::CREATE: return Holds(r.create_revision, cmp.get_result(), cmp.Item());
      case coord::Cmp::MOD: return Holds(r.mod_revision, cmp.get_result(), cmp.Item());
      case coord::Cmp::LEASE: return Holds(r.lease, cmp.get_result(), cmp.Item());
      case coord::Cmp::VALUE: {
        const int order = r.value.compare(cmp.Value().string());
        // The order of the values is reduced to -1, 0 or 1 and compared with 0, so the numeric
        // relations serve here too: "a" against "b" gives -1, and LESS holds.
        return Holds(order < 0 ? -1 : (order > 0 ? 1 : 0), cmp.get_result(), 0);
      }
    }
    return false;
  }

  // As etcd: every selected key must hold; with none, a value compare fails
  // and the others see a key of zeros.
  bool Holds(const coord::Cmp& cmp) {
    const auto selected = Select(cmp.Key(), cmp.End());
    // This is what makes "create if absent" work: on a missing key, VERSION EQUAL 0 compares 0
    // with 0 and holds.
    if (selected.empty()) return cmp.get_target() != coord::Cmp::VALUE && Holds(cmp, Record());
    for (auto it : selected) {
      if (!Holds(cmp, it->second)) return false;
    }
    return true;
  }

  coord::TxnResult Txn(const coord::Op& op, Batch* batch) {
    coord::TxnResult result;
    result.succeeded = true;
    // All compares are judged before any branch operation runs, so they see the state from before
    // the transaction. Without compares, the then branch is taken.
    for (const auto& cmp : op.Cmps()) {
      if (!Holds(cmp)) {
        result.succeeded = false;
        break;
      }
    }
    // Operations run in order, and a later one sees what an earlier one wrote. They share the
    // batch, so all keys written get the same mod revision.
    for (const auto& branch_op : result.succeeded ? op.ThenOps() : op.ElseOps()) {
      result.responses.push_back(Apply(branch_op, batch));
    }
    return result;
  }

  // Runs one operation of a transaction branch. A nested transaction goes back to Txn with the
  // same batch and so stays within the outer call's revision.
  coord::OpResult Apply(const coord::Op& op, Batch* batch) {
    switch (op.Type()) {
      case coord::Op::kGet: return coord::OpResult(new coord::RangeResult(Range(op)));
      case coord::Op::kPut: return coord::OpResult(new coord::PutResult(Put(op, batch)));
      case coord::Op::kDelete:
        return coord::OpResult(new coord::DeleteRangeResult(Delete(op, batch)));
      case coord::Op::kTxn: return coord::OpResult(new coord::TxnResult(Txn(op, batch)));
    }
    return coord::OpResult();
  }

  // Runs `op` as one call: its writes share one new revision.
  template <class Result, class Run>
  Future<Result> Call(Run run) {
    std::lock_guard<std::mutex> lock(mu);
    // Tested before the operation runs, so a failing call leaves keys and revision alone and uses
    // up none of answers_to_lose.
    if (!failure.Ok()) return Failed<Result>(failure);
    // At revision 7 the batch carries 8. The store moves to 8 if something was written and
    // otherwise stays at 7.
    Batch batch{revision + 1};
    Result result = run(&batch);
    if (batch.wrote) revision = batch.revision;
    // By now the writes and the new revision are in place, so a caller that retries meets its own
    // first attempt. Reads use up the count as well.
    if (answers_to_lose > 0) {
      --answers_to_lose;
      return Failed<Result>(lost);
    }
    result.revision = revision;
    // The lock is released on return, before the caller can attach a continuation, so a
    // continuation may call the client again without a deadlock.
    return MakeReadyFuture(std::move(result));
  }
};

class MemoryCoordinationClient::MemoryTxn : public coord::CollectingTxn {
 public:
  explicit MemoryTxn(std::shared_ptr<Store> store) : store_(std::move(store)) {}

 protected:
  Future<coord::TxnResult> CommitOp(const coord::Op& op) override {
    // Capturing by reference is fine because Call runs the function before it returns.
    return store_->Call<coord::TxnResult>([&](Store::Batch* b) { return store_->Txn(op, b); });
  }

 private:
  std::shared_ptr<Store> store_;
};

class MemoryCoordinationClient::MemoryKV : public coord::KV {
 public:
  explicit MemoryKV(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  Future<coord::PutResult> Put(const Bytes& key, const Bytes& value,
                               std::initializer_list<coord::OpOption> opts) override {
    const coord::Op op = coord::Op::OpPut(key, value, opts);
    return store_->Call<coord::PutResult>([&](Store::Batch* b) { return store_->Put(op, b); });
  }
  Future<coord::RangeResult> Get(const Bytes& key,
                                 std::initializer_list<coord::OpOption> opts) override {
    const coord::Op op = coord::Op::OpGet(key, opts);
    return store_->Call<coord::RangeResult>([&](Store::Batch*) { return store_->Range(op); });
  }
  Future<coord::RangeResult> GetKeyRevisions(const Bytes&, int,
                                             std::initializer_list<coord::OpOption>) override {
    // Does not go through the Store, so FailCalls and LoseAnswers have no bearing on it.
    return NotOffered<coord::RangeResult>();
  }
  Future<coord::DeleteRangeResult> Delete(const Bytes& key,
                                          std::initializer_list<coord::OpOption> opts) override {
    const coord::Op op = coord::Op::OpDelete(key, opts);
    return store_->Call<coord::DeleteRangeResult>(
        [&](Store::Batch* b) { return store_->Delete(op, b); });
  }
  Future<coord::CompactResult> Compact(int, std::initializer_list<coord::CompactOption>) override {
    // Nothing is dropped, but the call still passes through Call, so the failures a test has set
    // apply to it.
    return store_->Call<coord::CompactResult>([](Store::Batch*) { return coord::CompactResult(); });
  }
  Future<coord::OpResult> Do(const coord::Op& op) override {
    if (!op.IsTxn()) return MakeReadyFuture(coord::OpResult());
    Future<coord::TxnResult> done = store_->Call<coord::TxnResult>(
        [&](Store::Batch* b) { return store_->Txn(op, b); });
    // The future is already complete, so Get does not block.
    return MakeReadyFuture(coord::OpResult(new coord::TxnResult(done.Get())));
  }
  std::unique_ptr<coord::Txn> BeginTxn() override { return std::make_unique<MemoryTxn>(store_); }

 private:
  std::shared_ptr<Store> store_;
};

MemoryCoordinationClient::MemoryCoordinationClient() : store_(std::make_shared<Store>()) {
  kv_ = std::make_unique<MemoryKV>(store_);
}

MemoryCoordinationClient::~MemoryCoordinationClient() = default;

std::shared_ptr<coord::Election> MemoryCoordinationClient::NewElection(const std::string&, int64_t) {
  return nullptr;
}

// Passing an Error that is Ok ends the failing, which is how Heal uses it.
void MemoryCoordinationClient::FailCalls(coord::Error error) {
  std::lock_guard<std::mutex> lock(store_->mu);
  store_->failure = std::move(error);
}

void MemoryCoordinationClient::LoseAnswers(coord::Error error, int count) {
  std::lock_guard<std::mutex> lock(store_->mu);
  store_->lost = std::move(error);
  store_->answers_to_lose = count;
}

// Both calls take the lock themselves, so it must not be held here.
void MemoryCoordinationClient::Heal() {
  FailCalls(coord::Error());
  LoseAnswers(coord::Error(), 0);
}

MemoryCoordinationClient::KeySpace MemoryCoordinationClient::Snapshot() const {
  std::lock_guard<std::mutex> lock(store_->mu);
  return store_->keys;
}

int64_t MemoryCoordinationClient::revision() const {
  std::lock_guard<std::mutex> lock(store_->mu);
  return store_->revision;
}

}  // namespace dovex::orvo::testing
