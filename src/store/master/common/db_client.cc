/*
 * Runs the master's reads, writes, key moves and leader election against etcd through one
 * coordinator client. Init or SetClient must install that client before other calls; with a fence
 * it is a fenced wrapper, and the requests go through it. Synchronous methods block on the call's
 * future. Callback methods attach a continuation that holds a TrackWrite token, so that
 * WaitForWrites can wait for both the answer and the callback. An election needs a granted lease
 * first, then ElectionToNew, and only then observing or campaigning.
 */
#include "store/master/common/db_client.h"

#include <atomic>
#include <exception>
#include <utility>

#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "common/coordinator/txn.h"
#include "orvo_log.h"
#include "store/master/common/fenced_client.h"
#include "store/master/common/leader_fence.h"
#include "store/master/common/store_await.h"
#include "store/master/common/store_space.h"
#include "store/master/common/store_write_failure.h"

namespace dovex::orvo::store {

namespace coord = common::coordinator;
using coord::future::Future;
using Bytes = coord::Slice<unsigned char>;

namespace {

// Relaxed order is enough for this flag: it only turns log lines on and off, and no other data is
// published through it.
std::atomic<bool> g_print_switch{true};
std::atomic<uint64_t> g_call_seq{0};

// fetch_add returns the old value, so the first call gets 1. The number ties the start and end log
// lines of one call together, as answers may come in another order.
uint64_t NextSeq() { return g_call_seq.fetch_add(1) + 1; }
bool Printing() { return g_print_switch.load(std::memory_order_relaxed); }

// Registers `finish(result)` as the continuation of `future`.
template <class Result, class Finish>
void WhenDone(Future<Result> future, Finish finish) {
  // The catch keeps exceptions of Await and of the caller's callback out of the future's own code.
  // When Await throws, `finish` does not run. A write token held by `finish` is let go with the
  // closure, so the count of writes still falls.
  future.Then([finish = std::move(finish)](Future<Result> done) mutable {
    try {
      finish(Await(std::move(done)));
    } catch (const std::exception& e) {
      COMMON_LOG(error) << "store callback failed: " << e.what();
    }
  });
}

// Pages: a successful read replaces *values and moves *next_key past the
// page's last key when the page has records.
bool TakePage(const coord::RangeResult& result, std::vector<std::string>* values,
              std::string* next_key, std::string* error) {
  // The return value says whether more records follow, so false covers both the last page and a
  // failure. *error tells them apart: it is set here and cleared on success.
  if (!result.error.Ok()) {
    *error = FailureText(result.error);
    return false;
  }
  error->clear();
  // An empty page leaves *values and *next_key as they were.
  if (!result.kvs.empty()) {
    values->clear();
    for (const auto& kv : result.kvs) values->push_back(kv.value.string());
    *next_key = result.kvs.back().key.string();
    // A range includes its start key, so going on from "a/7" itself would return that record
    // again; "a/7" plus a zero byte starts just behind it.
    next_key->push_back('\0');  // the smallest key after the last one
  }
  return result.more;
}

// The transaction of a RecordWrite: its puts and deletions, behind its
// guard; when the guard fails, a read of the guard key tells what the store
// holds there (rare, so the value comes along: it tells whether the write
// itself landed earlier).
coord::Op RecordWriteTxn(const RecordWrite& write) {
  // Puts and deletions share one list and commit together or not at all. A key may appear in it
  // once: etcd refuses a transaction that puts a key twice, or both puts and deletes it.
  std::vector<coord::Op> puts;
  puts.reserve(write.records.size() + write.deletions.size());
  for (const auto& [key, value] : write.records) {
    puts.push_back(coord::Op::OpPut(Bytes(key), Bytes(value)));
  }
  for (const std::string& key : write.deletions) puts.push_back(coord::Op::OpDelete(Bytes(key)));
  // With no compares etcd takes the condition as true, so the writes run unconditionally.
  if (write.guard_key.empty()) return coord::Op::OpTxn({}, puts, {});
  const Bytes guard_key(write.guard_key);
  // The writes happen only if the guard key was last modified at exactly guard_revision. etcd
  // counts an absent key as modified at revision 0, so a guard_revision of 0 demands that the key
  // does not exist.
  return coord::Op::OpTxn(
      {coord::Cmp::Compare(coord::Cmp::ModRevision(guard_key), "=", write.guard_revision)}, puts,
      {coord::Op::OpGet(guard_key)});
}

// Sorts the answer into three exclusive cases: the request failed (code and error), the records
// are stored (revision of the transaction), or the guard did not match (revision and value found
// at the guard key).
RecordWriteResult RecordWriteOutcome(const coord::TxnResult& r, const RecordWrite& write) {
  RecordWriteResult outcome;
  if (!r.error.Ok()) {
    outcome.code = r.error.Code();
    outcome.error = FailureText(r.error);
    // An error here need not mean that nothing was written: a write whose answer was lost may have
    // landed.
    outcome.unknown = IsUnansweredWrite(outcome.code);
  } else if (r.succeeded) {
    outcome.stored = true;
    outcome.revision = r.revision;
  } else {
    outcome.guard_failed = true;
    // The failure branch of the transaction holds a single read, so the first response is the
    // guard key's. When that key is gone the list is empty, and guard_present and guard_value are
    // not set.
    if (!r.responses.empty() && r.responses.front().HasRangeResult()) {
      const auto& kvs = r.responses.front().GetRangeResult().kvs;
      if (!kvs.empty()) {
        outcome.revision = kvs.front().mod_revision;
        outcome.guard_present = true;
        outcome.guard_value = kvs.front().value.string();
      }
    }
    outcome.error = write.guard_key + " was written at revision " +
                    std::to_string(outcome.revision) + ", not at " +
                    std::to_string(write.guard_revision);
  }
  return outcome;
}

// Fills *answer (when asked for) from a result's common part.
template <class Result>
void Report(const Result& result, size_t kv_count, DBAnswer* answer) {
  // Callers run this before they test for an error, so the code and message reach *answer on
  // failure too.
  if (answer == nullptr) return;
  answer->revision = result.revision;
  answer->code = result.error.Code();
  answer->message = result.error.Message();
  answer->kv_count = kv_count;
}

}  // namespace

void SetDBPrintSwitch(bool on) { g_print_switch.store(on, std::memory_order_relaxed); }

DBClient& DBClient::GetInstance() {
  static DBClient instance(&LeaderFence::GetInstance(), &StoreSpace::GetInstance());
  return instance;
}

DBClient::~DBClient() {
  // The election was made by client_, so it is dropped first.
  election_.reset();
  client_.reset();
}

bool DBClient::Init(const std::string& endpoints) { return Init(endpoints, nullptr); }

bool DBClient::Init(const std::string& endpoints, std::string* failure) {
  // The request size limit is read when the client is built, so it must be set before Init to have
  // an effect.
  SetClient(coord::Builder("etcd", endpoints).MaxRequestBytes(max_request_bytes_).NewClient(failure));
  return client_ != nullptr;
}

void DBClient::SetClient(std::shared_ptr<coord::Client> client) {
  // Without a fence the client is used as given, and space_ hears of no answers even when it is
  // set.
  if (fence_ == nullptr) {
    client_ = std::move(client);
    return;
  }
  StoreAnswerObserver on_answer;
  // Captures the pointer rather than `this`: the observer depends on the StoreSpace staying alive,
  // not on this DBClient.
  if (space_ != nullptr) on_answer = [space = space_](const coord::Error& answer) { space->Note(answer); };
  client_ = MakeFencedClient(std::move(client), fence_, std::move(on_answer));
}

void DBClient::SaveDataToDB(std::string key, std::string value, DBCallback callback) {
  Future<coord::PutResult> future = client_->kv()->Put(Bytes(key), Bytes(value));
  const uint64_t seq = NextSeq();
  if (Printing()) COMMON_LOG(info) << "key=" << key << ", dbcall start seq(" << seq << ").";
  WhenDone(std::move(future), [seq, callback = std::move(callback),
                                write = TrackWrite()](const coord::PutResult& r) mutable {
    if (Printing()) COMMON_LOG(info) << "dbcall end seq(" << seq << ").";
    if (callback) callback(r.error.Ok(), r.error.Ok() ? std::string() : FailureText(r.error));
    // Let go only after the callback has returned, so WaitForWrites covers the callback's work as
    // well.
    write.reset();
  });
}

bool DBClient::SaveDataToDBSync(std::string key, std::string value, std::string* error,
                                DBAnswer* answer) {
  const coord::PutResult r = Await(client_->kv()->Put(Bytes(key), Bytes(value)));
  Report(r, 0, answer);
  if (answer != nullptr) answer->prev_value = r.prev_kv.value.string();
  // Written on failure only, and then `error` must not be null; on success an old text stays in
  // it. `answer` may be null.
  if (!r.error.Ok()) *error = FailureText(r.error);
  return r.error.Ok();
}

RecordWriteResult DBClient::SaveRecordsToDBSync(const RecordWrite& write) {
  return RecordWriteOutcome(AwaitTxn(client_->Do(RecordWriteTxn(write))), write);
}

void DBClient::SaveRecordsToDB(RecordWrite write, RecordWriteDone done) {
  const uint64_t seq = NextSeq();
  if (Printing()) COMMON_LOG(info) << "dbcall start seq(" << seq << ").";
  // Must run before the guard key is moved out of `write` below, because the operations are built
  // from its strings.
  Future<coord::OpResult> answered = client_->Do(RecordWriteTxn(write));
  // The answer is read by the guard alone: the records' bytes are not kept.
  RecordWrite guard;
  guard.guard_key = std::move(write.guard_key);
  guard.guard_revision = write.guard_revision;
  answered.Then([seq, guard = std::move(guard), done = std::move(done),
                  track = TrackWrite()](Future<coord::OpResult> result) mutable {
    if (Printing()) COMMON_LOG(info) << "dbcall end seq(" << seq << ").";
    try {
      if (done) done(RecordWriteOutcome(AwaitTxn(std::move(result)), guard));
    } catch (const std::exception& e) {
      COMMON_LOG(error) << "store callback failed: " << e.what();
    }
    // Stands after the try block, so the write stays counted until `done` has ended, also when
    // `done` threw.
    track.reset();
  });
}

void DBClient::DeleteDataFromDB(std::string key, DBCallback callback) {
  const uint64_t seq = NextSeq();
  if (Printing()) COMMON_LOG(info) << "key=" << key << ", dbcall start seq(" << seq << ").";
  WhenDone(client_->kv()->Delete(Bytes(key)),
           [seq, callback = std::move(callback),
            write = TrackWrite()](const coord::DeleteRangeResult& r) mutable {
             if (Printing()) COMMON_LOG(info) << "dbcall end seq(" << seq << ").";
             if (callback) callback(r.error.Ok(), r.error.Ok() ? std::string() : FailureText(r.error));
             write.reset();
           });
}

// Deleting a key that is not there succeeds as well: etcd reports no error for it, and the number
// of deleted keys is not looked at.
bool DBClient::DeleteDataFromDBSync(std::string key, std::string* error) {
  const coord::DeleteRangeResult r = Await(client_->kv()->Delete(Bytes(key)));
  if (!r.error.Ok()) *error = FailureText(r.error);
  return r.error.Ok();
}

bool DBClient::LoadDataByKeyFromDB(std::string key, std::string* value, std::string* error,
                                   DBAnswer* answer) {
  const coord::RangeResult r = Await(client_->kv()->Get(Bytes(key)));
  Report(r, r.kvs.size(), answer);
  if (!r.error.Ok()) {
    if (error != nullptr) *error = FailureText(r.error);
    return false;
  }
  value->clear();
  // A missing key is no failure: the result is true with an empty *value. Only `answer` tells it
  // from a key that holds an empty value, by a kv_count of 0 instead of 1; mod_revision is not set
  // then.
  if (r.kvs.size() == 1) {
    *value = r.kvs.front().value.string();
    if (answer != nullptr) answer->mod_revision = r.kvs.front().mod_revision;
  }
  return true;
}

ClientIntf::KeyAt DBClient::KeyPresentAt(const std::string& key, int64_t revision,
                                         std::string* error) {
  // gRPC's OUT_OF_RANGE: etcd's answer for a compacted revision.
  constexpr int kCompacted = 11;
  // Reads the key as it stood at `revision`: one created at 50 and deleted at 80 is present at 60
  // and absent at 90.
  const coord::RangeResult r =
      Await(client_->kv()->Get(Bytes(key), {coord::OpOption::WithRev(revision)}));
  // Tested before the general error, since a compacted revision arrives as an error too; *error is
  // left alone in this case.
  if (r.error.Code() == kCompacted) return KeyAt::kCompacted;
  if (!r.error.Ok()) {
    if (error != nullptr) *error = FailureText(r.error);
    return KeyAt::kFailed;
  }
  return r.kvs.empty() ? KeyAt::kAbsent : KeyAt::kPresent;
}

bool DBClient::LoadDataByPrefixFromDB(std::string prefix, std::vector<std::string>* values,
                                      std::string* error, DBAnswer* answer) {
  const coord::RangeResult r =
      Await(client_->kv()->Get(Bytes(prefix), {coord::OpOption::WithPrefix()}));
  Report(r, r.kvs.size(), answer);
  if (!r.error.Ok()) {
    *error = FailureText(r.error);
    return false;
  }
  // The three lists are refilled in step with each other, but *values is appended to. If it held
  // two values before the call, keys[0] belongs to values[2], so pass it empty to use one index
  // for all.
  if (answer != nullptr) {
    answer->keys.clear();
    answer->mod_revisions.clear();
    answer->create_revisions.clear();
  }
  for (const auto& kv : r.kvs) {
    values->push_back(kv.value.string());
    if (answer == nullptr) continue;
    answer->keys.push_back(kv.key.string());
    answer->mod_revisions.push_back(kv.mod_revision);
    answer->create_revisions.push_back(kv.create_revision);
  }
  return true;
}

bool DBClient::LoadDataByPrefixInitialPosition(std::string prefix, int32_t limit,
                                               std::vector<std::string>* values,
                                               std::string* next_key, std::string* error) {
  // Reads the first page. While the result is true, *next_key is the start_key for
  // LoadDataByPrefixMiddlePosition.
  const coord::RangeResult r = Await(client_->kv()->Get(
      Bytes(prefix), {coord::OpOption::WithPrefix(), coord::OpOption::WithLimit(limit)}));
  return TakePage(r, values, next_key, error);
}

bool DBClient::LoadDataByPrefixMiddlePosition(std::string start_key, std::string prefix,
                                              int32_t limit, std::vector<std::string>* values,
                                              std::string* next_key, std::string* error) {
  // The start lies inside the prefix, so the end has to be given explicitly: the first key behind
  // the prefix, which for "a/" is "a0". Each page is a separate read at the then current revision,
  // so changes made between two pages can show up in the later one.
  const coord::RangeResult r = Await(client_->kv()->Get(
      Bytes(start_key), {coord::OpOption::WithRange(coord::GetPrefixEnd(Bytes(prefix))),
                         coord::OpOption::WithLimit(limit)}));
  return TakePage(r, values, next_key, error);
}

namespace {

// Puts new_key and deletes old_key when old_key holds a non-empty value.
Future<coord::TxnResult> CommitMove(coord::Client& client, const std::string& new_key,
                                    const std::string& new_value, const std::string& old_key) {
  std::unique_ptr<coord::Txn> txn = client.BeginTxn();
  // etcd fails a value compare on a missing key, so this one test covers both a missing and an
  // empty old key. Put and delete commit together: no reader sees both keys or neither because of
  // the move. The two keys must differ, as etcd refuses to put and delete one key in a
  // transaction.
  txn->If({coord::Cmp::Compare(coord::Cmp::Value(Bytes(old_key)), "!=", Bytes())})
      .Then({coord::Op::OpPut(Bytes(new_key), Bytes(new_value)), coord::Op::OpDelete(Bytes(old_key))});
  return txn->Commit();
}

// (ok, text) of a move: a transaction whose compare failed changed nothing,
// so it is a failure for the caller.
std::pair<bool, std::string> MoveOutcome(const coord::TxnResult& r, const std::string& old_key) {
  if (!r.error.Ok()) return {false, FailureText(r.error)};
  if (!r.succeeded) return {false, "key " + old_key + " does not exist or is empty, nothing moved"};
  return {true, std::string()};
}

}  // namespace

void DBClient::WriteNewKeyThenDelOldKey(const std::string& new_key, const std::string& new_value,
                                        const std::string& old_key, DBCallback callback) {
  const uint64_t seq = NextSeq();
  if (Printing()) COMMON_LOG(info) << "dbcall start seq(" << seq << ").";
  // old_key is copied into the continuation, which may run after the caller's string is gone.
  WhenDone(CommitMove(*client_, new_key, new_value, old_key),
           [seq, old_key, callback = std::move(callback),
            write = TrackWrite()](const coord::TxnResult& r) mutable {
             if (Printing()) COMMON_LOG(info) << "dbcall start callback(" << seq << ").";
             const auto [ok, text] = MoveOutcome(r, old_key);
             if (callback) callback(ok, text);
             write.reset();
           });
}

bool DBClient::WriteNewKeyAndDelOldKeySync(const std::string& new_key, const std::string& new_value,
                                           const std::string& old_key) {
  const coord::TxnResult r = Await(CommitMove(*client_, new_key, new_value, old_key));
  const auto [ok, text] = MoveOutcome(r, old_key);
  // A failed compare is logged here as well; the code is then that of an error that is Ok, and
  // only the text tells why.
  if (!ok) {
    COMMON_LOG(info) << " failed to db, Error: code=" << r.error.Code() << ", msg=" << text;
  }
  return ok;
}

std::shared_ptr<void> DBClient::TrackWrite() {
  {
    std::lock_guard<std::mutex> lock(writes_mutex_);
    ++writes_in_flight_;
  }
  // A shared_ptr runs its deleter even for a null pointer, so the count falls when the last copy
  // of the token goes, on whatever path. The deleter uses `this`, so the DBClient must outlive its
  // tokens. Synchronous writes take no token; their callers are blocked until the answer anyway.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> lock(writes_mutex_);
    if (--writes_in_flight_ == 0) writes_done_.notify_all();
  });
}

// Returns false when writes are still open at the deadline. It does not hold back new writes: one
// that starts during the wait is waited for too.
bool DBClient::WaitForWrites(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(writes_mutex_);
  return writes_done_.wait_for(lock, deadline, [this] { return writes_in_flight_ == 0; });
}

bool DBClient::ElectionToGrant(int32_t ttl_seconds, int64_t* lease_id) {
  const coord::LeaseGrantResult r = Await(client_->Grant(ttl_seconds));
  // The id is needed for ElectionToNew and ElectionToKeepAlive; on failure *lease_id is unchanged.
  // Unless kept alive, the lease runs out after its TTL, and etcd deletes the keys attached to it.
  if (r.error.Ok()) *lease_id = r.id;
  return r.error.Ok();
}

bool DBClient::ElectionToNew(const std::string& name, int64_t lease_id) {
  // Replaces an earlier election. Observing and campaigning use election_ without a null test, so
  // this must have succeeded before them.
  election_ = client_->NewElection(name, lease_id);
  return election_ != nullptr;
}

bool DBClient::ElectionToObserve(const std::string& name,
                                 std::function<void(coord::LeaderResult)> callback) {
  return election_->Observe(name, std::move(callback)).Ok();
}

bool DBClient::ElectionToCampaign(const std::string& value) {
  // Blocks for as long as another candidate leads: etcd answers a campaign only when it is won or
  // has failed.
  const coord::CampaignResult r = Await(election_->Campaign(value));
  if (r.error.Ok()) {
    ORVO_LOG(rezizize_logger, info)
        << "rezizize leader election SUCCEEDED. " << "Campaign ret leader key:" << r.leader.key
        << ", Campaign ret leader lease:" << r.leader.lease
        << ", Campaign ret leader name:" << r.leader.name
        << ", Campaign ret leader rev:" << r.leader.rev;
  }
  return r.error.Ok();
}

bool DBClient::ElectionToKeepAlive(
    int64_t lease_id, std::function<void(const coord::LeaseKeepAliveResult&)> callback) {
  return client_->KeepAlive(lease_id, std::move(callback)).Ok();
}

bool DBClient::ElectionToRevoke(int64_t lease_id) {
  (void)client_->Revoke(lease_id);  // not awaited
  // True does not mean that the lease is gone, as the outcome is dropped. If the revoke fails, the
  // lease ends once its TTL passes without a keep-alive.
  return true;
}

}  // namespace dovex::orvo::store
