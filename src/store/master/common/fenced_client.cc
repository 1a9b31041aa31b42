/*
 * Wraps a coordination client so that, once this master leads, its puts, deletes and transactions
 * take effect only while its election key stands. A write passes a local check of the LeaderFence,
 * then a gate before each attempt, and last a compare on the election key that the store evaluates
 * in the same transaction as the write. The answer is turned back into the one the bare write
 * would have given, so callers need not know of the fence. On the way back it may depose the
 * shared LeaderFence, and then it is shown to the answer observer before the caller gets it.
 * Reads, compaction, leases, locks and watches go to the inner client without a fence.
 */
#include "store/master/common/fenced_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "common/coordinator/call_bounds.h"
#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "common/coordinator/txn.h"
#include "common/error_code.h"
#include "store/master/common/leader_fence.h"
#include "store/master/common/store_await.h"

namespace dovex::orvo::store {

namespace coord = common::coordinator;
using coord::future::Future;
using coord::future::MakeReadyFuture;
using coord::future::Promise;
using Bytes = coord::Slice<unsigned char>;

namespace {

const char kLapsed[] = "quarnel is not leader: its lease has lapsed";
const char kKeyGone[] = "quarnel is not leader: its election key is gone";

// Both refusals carry this one code; callers and NotedBy recognise them by it, and only the text
// tells a lapsed lease from a lost key.
coord::Error NotLeader(const char* why) {
  return coord::Error(error::QN_ERR_QUARNEL_NOT_LEADER, why);
}

// `answer`, after telling `fence` when the store found this master deposed:
// a leader whose election key is gone never leads again.
template <class Result>
Result NotedBy(LeaderFence& fence, Result answer) {
  // The test is on the code, not the text, so an answer that carries either refusal deposes the
  // fence.
  if (answer.error.Code() == error::QN_ERR_QUARNEL_NOT_LEADER) fence.Depose();
  return answer;
}

// Why `fence` refuses a write before it leaves.
coord::Error Refused(LeaderFence& fence) {
  // Deposed is the stronger reason and wins: a master that has lost its key reports that even if
  // its lease has lapsed too.
  return NotLeader(fence.deposed() ? kKeyGone : kLapsed);
}

// The result of the fenced write inside a fence transaction's first answer.
template <class Result>
Result Unwrap(const coord::OpResult& inner);
// Only the result types specialised here can go through FencedKV::Write; a further kind of write
// needs its own specialisation, since the general template has no body.
template <>
coord::PutResult Unwrap(const coord::OpResult& inner) { return inner.GetPutResult(); }
template <>
coord::DeleteRangeResult Unwrap(const coord::OpResult& inner) {
  return inner.GetDeleteRangeResult();
}

// What the write itself would have answered, from the answer of the
// transaction that carried it behind the fence's compare.
template <class Result>
Result FromFenced(const coord::TxnResult& outer) {
  Result result;
  if (!outer.error.Ok()) {
    result.error = outer.error;
  } else if (!outer.succeeded) {
    // The fence's compare is the only one in a transaction built by Write, so a transaction that
    // did not succeed can only mean that the election key no longer matches.
    result.error = NotLeader(kKeyGone);
  } else if (outer.responses.empty()) {
    // Guards the front() below, which is undefined on an empty list.
    result.error = coord::Error(-1, "the store answered no result of the fenced write");
  } else {
    result = Unwrap<Result>(outer.responses.front());
  }
  // Set on every path, after the unwrapping, so that a refused write also reports the revision of
  // the transaction that carried it.
  result.revision = outer.revision;
  return result;
}

// `from` mapped through `map` when it completes (on the completing thread).
template <class To, class From, class Map>
Future<To> Mapped(Future<From> from, Map map) {
  // Shared with the callback, because the promise must outlive this function until the inner
  // answer arrives.
  auto promise = std::make_shared<Promise<To>>();
  Future<To> to = promise->GetFuture();
  from.Then([promise, map = std::move(map)](Future<From> done) {
    promise->SetResult(map(std::move(done)));
  });
  return to;
}

// `answer` as it is, shown to `on_answer` first (when there is one).
template <class Result>
Future<Result> Observed(Future<Result> answer, const StoreAnswerObserver& on_answer) {
  if (!on_answer) return answer;
  return Mapped<Result>(std::move(answer), [on_answer](Future<Result> done) {
    // The future has completed by the time this runs, so the wait does not block the completing
    // thread. The observer runs before the result is handed on, and must return before the caller
    // can see the answer.
    Result result = Await(std::move(done));
    on_answer(result.error);
    return result;
  });
}

// Each write asks the fence anew whether this master leads: before that it goes to the inner KV as
// it is, afterwards only inside a fenced transaction. Refusals made here without contacting the
// store are returned as ready futures and are not shown to the observer, which hears of answers
// only.
class FencedKV : public coord::KV {
 public:
  FencedKV(std::shared_ptr<coord::Client> inner, LeaderFence* fence,
           StoreAnswerObserver on_answer)
      : inner_(std::move(inner)), fence_(fence), on_answer_(std::move(on_answer)) {}

  Future<coord::PutResult> Put(const Bytes& key, const Bytes& value,
                               std::initializer_list<coord::OpOption> opts) override {
    if (!fence_->leading()) return Observed(inner_->kv()->Put(key, value, opts), on_answer_);
    return Write<coord::PutResult>(coord::Op::OpPut(key, value, opts));
  }
  Future<coord::BatchPutResult> BatchPut(const std::vector<coord::KeyValue>& kvs,
                                         std::initializer_list<coord::OpOption> opts) override {
    // While leading, a batch put is refused as a whole and nothing is sent. A leader that has
    // several keys to write must put them in a transaction, which can hold the compare.
    if (!fence_->leading()) return inner_->kv()->BatchPut(kvs, opts);
    coord::BatchPutResult refused;
    refused.error = coord::Error(error::NET_ERR_FUNC_NOT_IMPLEMENTED_SERVER,
                                 "a leader's batch put cannot carry its fence");
    return MakeReadyFuture(std::move(refused));
  }
  Future<coord::RangeResult> Get(const Bytes& key,
                                 std::initializer_list<coord::OpOption> opts) override {
    return inner_->kv()->Get(key, opts);
  }
  Future<coord::RangeResult> GetKeyRevisions(const Bytes& key, int limit,
                                             std::initializer_list<coord::OpOption> opts) override {
    return inner_->kv()->GetKeyRevisions(key, limit, opts);
  }
  Future<coord::BatchGetResult> BatchGet(const std::vector<Bytes>& keys,
                                         std::initializer_list<coord::OpOption> opts) override {
    return inner_->kv()->BatchGet(keys, opts);
  }
  Future<coord::DeleteRangeResult> Delete(const Bytes& key,
                                          std::initializer_list<coord::OpOption> opts) override {
    if (!fence_->leading()) return Observed(inner_->kv()->Delete(key, opts), on_answer_);
    return Write<coord::DeleteRangeResult>(coord::Op::OpDelete(key, opts));
  }
  Future<coord::CompactResult> Compact(int revision,
                                       std::initializer_list<coord::CompactOption> opts) override {
    return inner_->kv()->Compact(revision, opts);
  }
  Future<coord::OpResult> Do(const coord::Op& op) override {
    // While leading, the operation must be a transaction, since Commit reads its compares and its
    // then and else operations. The answer is wrapped again so that the caller finds the result of
    // its own transaction, without the fence's additions.
    if (!fence_->leading()) return inner_->kv()->Do(op);
    return Mapped<coord::OpResult>(Commit(op), [](Future<coord::TxnResult> done) {
      return coord::OpResult(new coord::TxnResult(done.Get()));
    });
  }
  std::unique_ptr<coord::Txn> BeginTxn() override;

  // A transaction `txn` (a Txn op): behind the fence once leading.
  Future<coord::TxnResult> Commit(const coord::Op& txn) {
    // Checked here as well as in Do, because FencedTxn calls Commit directly. The state at commit
    // counts: a transaction begun before the election was won and committed afterwards is fenced.
    if (!fence_->leading()) {
      return Observed(Mapped<coord::TxnResult>(inner_->kv()->Do(txn), &AwaitTxn), on_answer_);
    }
    return WriteTxn(txn);
  }

 private:
  // A transaction behind the fence, flat: the fence's compare joins the
  // transaction's own (etcd counts the room a write takes, and refuses it
  // on a full store, only for the operations at the top of a transaction;
  // nested in the fence's, a transaction's puts would pass a full store).
  // When the compares fail, a read of the election key first, then the
  // transaction's own else-operations, tell which failed.
  Future<coord::TxnResult> WriteTxn(const coord::Op& txn) {
    coord::Cmp fence_key;
    // Decided locally, so a master whose lease has lapsed sends nothing. The compare it fills in
    // is what catches a key lost without this master knowing.
    if (!fence_->Holds() || !fence_->StoreCompare(&fence_key)) {
      coord::TxnResult refused;
      refused.error = Refused(*fence_);
      return MakeReadyFuture(std::move(refused));
    }
    // A transaction succeeds only if all its compares hold, so adding the fence's can only make it
    // stricter.
    std::vector<coord::Cmp> cmps{fence_key};
    cmps.insert(cmps.end(), txn.Cmps().begin(), txn.Cmps().end());
    // Must stay the first else-operation: FromFlatFenced takes the first response for the election
    // key. Keys only, because the create revision is all it needs.
    std::vector<coord::Op> else_ops{coord::Op::OpGet(fence_key.Key(), {coord::OpOption::WithKeysOnly()})};
    else_ops.insert(else_ops.end(), txn.ElseOps().begin(), txn.ElseOps().end());
    const coord::Op fenced = coord::Op::OpTxn(cmps, txn.ThenOps(), else_ops);
    // Must be in scope when Do is called below, so that the call is made under these bounds.
    const coord::ScopedCallBounds while_leading(LeadingBounds());
    const int64_t won_at = fence_key.Item();
    // Captures the fence and the revision rather than this object, so the answer needs only the
    // LeaderFence to be alive still. NotedBy runs inside this mapping, so the fence is deposed
    // before the observer or the caller learns of the loss.
    const auto answer = [fence = fence_, won_at](Future<coord::OpResult> done) {
      return NotedBy(*fence, FromFlatFenced(AwaitTxn(std::move(done)), won_at));
    };
    return Observed(Mapped<coord::TxnResult>(inner_->kv()->Do(fenced), answer), on_answer_);
  }

  // What the transaction itself answered, from the answer of its flat fenced
  // form (WriteTxn); `won_at`: the election key's create revision.
  static coord::TxnResult FromFlatFenced(coord::TxnResult outer, int64_t won_at) {
    // On success the responses are those of the caller's then-operations, to which the fence added
    // none, so they pass unchanged.
    if (!outer.error.Ok() || outer.succeeded) return outer;
    bool key_held = false;
    if (!outer.responses.empty() && outer.responses.front().HasRangeResult()) {
      const auto& kvs = outer.responses.front().GetRangeResult().kvs;
      // Existence alone is not enough, as the key may have been deleted and created again. If it
      // was won at revision 40 and the read shows 57, another campaign holds it and this master is
      // deposed; if it shows 40, the caller's own compare failed.
      key_held = !kvs.empty() && kvs.front().create_revision == won_at;
    }
    if (!key_held) {
      coord::TxnResult deposed;
      deposed.error = NotLeader(kKeyGone);
      deposed.revision = outer.revision;
      return deposed;
    }
    // Drops the fence's read so that the caller's indexes fit: responses of fence, a, b become a,
    // b, with succeeded still false.
    outer.responses.erase(outer.responses.begin());
    return outer;
  }

  // Carries a single put or delete as the only then-operation. No else-read is needed, as there is
  // no second compare that could have failed.
  template <class Result>
  Future<Result> Write(const coord::Op& op) {
    coord::Cmp fence_key;
    if (!fence_->Holds() || !fence_->StoreCompare(&fence_key)) {
      Result refused;
      refused.error = Refused(*fence_);
      return MakeReadyFuture(std::move(refused));
    }
    const coord::Op fenced = coord::Op::OpTxn({fence_key}, {op}, {});
    const coord::ScopedCallBounds while_leading(LeadingBounds());
    const auto answer = [fence = fence_](Future<coord::OpResult> done) {
      return NotedBy(*fence, FromFenced<Result>(AwaitTxn(std::move(done))));
    };
    return Observed(Mapped<Result>(inner_->kv()->Do(fenced), answer), on_answer_);
  }

  // A write's attempts leave only while the fence holds, and none lasts
  // past the lease's deadline: once this master counts itself deposed, it
  // sends nothing more, retries included.
  coord::CallBounds LeadingBounds() const {
    coord::CallBounds bounds;
    bounds.gate = [fence = fence_](std::chrono::nanoseconds* may_last) {
      // Read afresh for each attempt, so a retry gets less time than the one before. With 2 s
      // left, an attempt allowed 5 s is cut to 2 s, and one allowed 1 s keeps its 1 s.
      const std::chrono::nanoseconds left = fence->TimeLeft();
      if (left <= std::chrono::nanoseconds(0)) return Refused(*fence);
      *may_last = std::min(*may_last, left);
      // An error without a code lets the attempt leave.
      return coord::Error();
    };
    return bounds;
  }

  const std::shared_ptr<coord::Client> inner_;
  // Not owned; it must outlive this object and every write still awaiting its answer.
  LeaderFence* const fence_;
  const StoreAnswerObserver on_answer_;
};

// Commits through FencedKV::Commit.
class FencedTxn : public coord::CollectingTxn {
 public:
  explicit FencedTxn(FencedKV* kv) : kv_(kv) {}

 protected:
  Future<coord::TxnResult> CommitOp(const coord::Op& txn) override { return kv_->Commit(txn); }

 private:
  FencedKV* kv_;  // outlives the transaction, as a client's KV does
};

// Defined here because FencedTxn must be complete, and it in turn needs FencedKV::Commit.
std::unique_ptr<coord::Txn> FencedKV::BeginTxn() { return std::make_unique<FencedTxn>(this); }

// The components a fenced client passes through to its inner client.
class InnerLease : public coord::Lease {
 public:
  InnerLease(std::shared_ptr<coord::Client> inner, StoreAnswerObserver on_answer)
      : inner_(std::move(inner)), on_answer_(std::move(on_answer)) {}
  Future<coord::LeaseGrantResult> Grant(int64_t ttl) override {
    // The grant is the one lease call whose answer the observer sees; it carries no fence compare.
    return Observed(inner_->Grant(ttl), on_answer_);
  }
  Future<coord::LeaseRevokeResult> Revoke(int64_t id) override { return inner_->Revoke(id); }
  Future<coord::LeaseTimeToLiveResult> TimeToLive(int64_t id) override {
    return inner_->TimeToLive(id);
  }
  Future<coord::LeaseLeasesResult> Leases() override { return inner_->Leases(); }
  coord::Error KeepAlive(int64_t id,
                         std::function<void(const coord::LeaseKeepAliveResult&)> receiver) override {
    return inner_->KeepAlive(id, std::move(receiver));
  }
  coord::Error Close() override { return inner_->CloseLease(); }

 private:
  const std::shared_ptr<coord::Client> inner_;
  const StoreAnswerObserver on_answer_;
};

class InnerLock : public coord::Lock {
 public:
  explicit InnerLock(std::shared_ptr<coord::Client> inner) : inner_(std::move(inner)) {}
  Future<coord::LockResult> AcquireLock(const Bytes& name, int64_t ttl,
                                        std::function<void(const std::string&, int)> callback) override {
    return inner_->AcquireLock(name, ttl, std::move(callback));
  }
  Future<coord::UnlockResult> Unlock(const Bytes& key) override { return inner_->Unlock(key); }

 private:
  const std::shared_ptr<coord::Client> inner_;
};

class InnerWatcher : public coord::Watcher {
 public:
  explicit InnerWatcher(std::shared_ptr<coord::Client> inner) : inner_(std::move(inner)) {}
  int64_t Watch(const Bytes& key, std::function<void(coord::WatchResult)> callback,
                std::vector<coord::OpOption> opts) override {
    // Uses the inner watcher without a null check: FencedClient creates this object only when
    // there is one.
    return inner_->watcher()->Watch(key, std::move(callback), std::move(opts));
  }
  coord::Error Close(int64_t watch_id) override { return inner_->CloseWatch(watch_id); }
  coord::Error Close() override { return inner_->CloseWatch(); }
  coord::Error WatchKey(const std::string& key, const std::string& cookie,
                        coord::WatchKeyCallback callback, void* context) override {
    return inner_->WatchKey(key, cookie, callback, context);
  }
  coord::Error CancelWatch(const std::string& key, const std::string& cookie) override {
    return inner_->CancelWatch(key, cookie);
  }
  coord::Error ListWatch(const std::string& key, std::vector<std::string>* clients) override {
    return inner_->ListWatch(key, clients);
  }
  coord::Error NotifyKeyWatcher(const std::string& key, const void* data, int length,
                                coord::WatchEvent::EventType type, coord::NotifyCallback callback,
                                void* context) override {
    return inner_->NotifyKeyWatcher(key, data, length, type, callback, context);
  }

 private:
  const std::shared_ptr<coord::Client> inner_;
};

// Fills the component slots of the base class with the wrappers, so that calls on the client reach
// them. Each wrapper shares ownership of the inner client and keeps it alive.
class FencedClient : public coord::Client {
 public:
  FencedClient(std::shared_ptr<coord::Client> inner, LeaderFence* fence,
               const StoreAnswerObserver& on_answer)
      : inner_(inner) {
    kv_ = std::make_unique<FencedKV>(inner, fence, on_answer);
    // An inner client without a watcher yields a fenced client without one, so callers that test
    // for null see the same answer.
    if (inner->watcher() != nullptr) watcher_ = std::make_unique<InnerWatcher>(inner);
    lease_ = std::make_unique<InnerLease>(inner, on_answer);
    lock_ = std::make_unique<InnerLock>(inner);
  }

  // The election is the inner client's own, so its calls do not pass through FencedKV.
  std::shared_ptr<coord::Election> NewElection(const std::string& name, int64_t lease_id) override {
    return inner_->NewElection(name, lease_id);
  }
  int Completion(int n) override { return inner_->Completion(n); }

 private:
  const std::shared_ptr<coord::Client> inner_;
};

}  // namespace

// A null inner client gives null back. The fence must not be null, since each write dereferences
// it, and must outlive the client; an empty observer is allowed and simply leaves the answers
// unobserved.
std::shared_ptr<coord::Client> MakeFencedClient(std::shared_ptr<coord::Client> inner,
                                                LeaderFence* fence,
                                                StoreAnswerObserver on_answer) {
  if (inner == nullptr) return nullptr;
  return std::make_shared<FencedClient>(std::move(inner), fence, on_answer);
}

}  // namespace dovex::orvo::store
