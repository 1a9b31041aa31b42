/*
 * Asynchronous writes apply at once or queue in pending_ until one of the Complete calls takes
 * them out; synchronous ones apply or fail within the call. Each applied write raises the one
 * revision counter first, then Store or Erase stamps that revision into the per-key maps and the
 * history. The state is guarded by mu_, which is not recursive, so completions run after it is
 * released and may call back into the store.
 */
#include "held_store.h"

#include <utility>

namespace dovex::orvo::testing {
namespace {

constexpr char kInjected[] = "injected failure";
constexpr char kNoAnswer[] = "Deadline Exceeded";
// gRPC's code for a call that ended without the store's answer.
constexpr int kDeadlineExceeded = 4;
constexpr char kTooLarge[] = "etcdserver: request is too large";

// Fills a synchronous answer: success at `revision`, or code -1 with `error`.
void HeldAnswer(store::DBAnswer* answer, int64_t revision, const char* error,
                size_t kv_count = 0) {
  if (answer == nullptr) return;
  answer->revision = revision;
  answer->code = error == nullptr ? 0 : -1;
  answer->message = error == nullptr ? "" : error;
  answer->kv_count = kv_count;
}

}  // namespace

void HeldStore::Hold(bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = hold;
}

std::vector<std::string> HeldStore::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  for (const Operation& op : pending_) keys.push_back(op.key);
  return keys;
}

// Removal and effect happen under one lock, so no other write can come between them; the caller
// then runs Finish without the lock. Later operations move down by one: after taking index 0, the
// former index 1 is the new 0.
bool HeldStore::TakePending(size_t index, bool apply, Operation* op,
                            store::RecordWriteResult* records_result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= pending_.size()) return false;
  *op = std::move(pending_[index]);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  if (apply && op->records != nullptr) {
    *records_result = ApplyRecords(*op->records);
  } else if (apply) {
    Apply(*op);
  }
  return true;
}

// Even with ok, a RecordWrite can be turned down by its guard or by the size limit; its completion
// then gets that result from ApplyRecords, not a success.
bool HeldStore::Complete(size_t index, bool ok, const std::string& error) {
  Operation op;
  store::RecordWriteResult records_result;
  if (!TakePending(index, ok, &op, &records_result)) return false;
  Finish(op, ok, false, error, records_result);
  return true;
}

// The outcome of ApplyRecords is dropped in Finish because ok is false, so the completion sees an
// unanswered write even when the guard failed and nothing was stored.
bool HeldStore::CompleteLanded(size_t index, const std::string& error) {
  Operation op;
  store::RecordWriteResult records_result;
  if (!TakePending(index, true, &op, &records_result)) return false;
  Finish(op, false, true, error, records_result);
  return true;
}

bool HeldStore::CompleteUnanswered(size_t index, const std::string& error) {
  Operation op;
  store::RecordWriteResult records_result;
  if (!TakePending(index, false, &op, &records_result)) return false;
  Finish(op, false, true, error, records_result);
  return true;
}

bool HeldStore::CompleteUnansweredLandingLater(size_t index, const std::string& error) {
  Operation op;
  store::RecordWriteResult records_result;
  if (!TakePending(index, false, &op, &records_result)) return false;
  // The copy leaves out the callbacks: Finish runs them below, and LandLate must not run them a
  // second time.
  Operation late;
  late.key = op.key;
  late.is_delete = op.is_delete;
  late.value = op.value;
  late.records = op.records;
  {
    // Queued before Finish runs the callback, so a callback that calls LandLate already finds this
    // write.
    std::lock_guard<std::mutex> lock(mu_);
    late_.push_back(std::move(late));
  }
  Finish(op, false, true, error, records_result);
  return true;
}

// Guards are checked against the store as it is now, not as it was at submission. A write guarded
// at revision 5 changes nothing if its guard key was rewritten at 7 in the meantime.
void HeldStore::LandLate() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Operation& op : late_) {
    if (op.records != nullptr) {
      ApplyRecords(*op.records);
    } else {
      Apply(op);
    }
  }
  late_.clear();
}

void HeldStore::Finish(Operation& op, bool ok, bool unanswered, const std::string& error,
                       const store::RecordWriteResult& records_result) {
  if (op.records != nullptr) {
    store::RecordWriteResult result = records_result;
    // A failure is built from an empty result, so nothing of what ApplyRecords reported, such as a
    // new revision, leaks to a caller whose answer was lost. Unanswered gives code 4 with unknown
    // set; a plain failure gives -1 with unknown clear.
    if (!ok) {
      result = store::RecordWriteResult();
      result.code = unanswered ? kDeadlineExceeded : -1;
      result.unknown = unanswered;
      result.error = error;
    }
    if (op.records_done) op.records_done(result);
    return;
  }
  // A plain callback takes only a flag and a text, so a lost answer and a real failure differ for
  // it by the error text alone.
  if (op.callback) op.callback(ok, ok ? "" : error);
}

// The count is fixed before any callback runs. With three operations pending and a callback that
// queues a fourth, Complete(0) runs three times and the fourth stays pending.
void HeldStore::CompleteAll() {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    count = pending_.size();
  }
  for (size_t i = 0; i < count; ++i) Complete(0);
}

// Puts the default text back as well, so an error set by FailSyncWritesWith does not outlast this
// call.
void HeldStore::FailSyncWrites(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_sync_writes_ = fail;
  sync_write_failure_ = kInjected;
}

void HeldStore::FailSyncWritesWith(const std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_sync_writes_ = true;
  sync_write_failure_ = error;
}

void HeldStore::UnanswerSyncWrites(bool unanswer) {
  std::lock_guard<std::mutex> lock(mu_);
  unanswer_sync_writes_ = unanswer;
}

void HeldStore::LandSyncWritesUnanswered(bool land) {
  std::lock_guard<std::mutex> lock(mu_);
  land_sync_writes_unanswered_ = land;
}

void HeldStore::RefuseLargerThan(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_larger_than_ = bytes;
}

// Only the value counts, not the key, and the limit itself is allowed: with a limit of 10, a value
// of 10 bytes passes and one of 11 is refused.
bool HeldStore::TooLarge(const std::string& value) const {
  return refuse_larger_than_ != 0 && value.size() > refuse_larger_than_;
}

void HeldStore::FailReads(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_reads_ = fail;
}

std::string HeldStore::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = keys_.find(key);
  return it == keys_.end() ? "" : it->second;
}

bool HeldStore::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.count(key) != 0;
}

// Goes around the failure switches, the size limit and the write count, but raises the revision,
// so a guard read before a Put on its key no longer holds.
void HeldStore::Put(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  ++revision_;
  Store(key, value);
}

int64_t HeldStore::Revision() const {
  std::lock_guard<std::mutex> lock(mu_);
  return revision_;
}

int HeldStore::WriteCount(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = write_counts_.find(key);
  return it == write_counts_.end() ? 0 : it->second;
}

// The caller must have raised revision_ already. A key written at 3 and again at 5 has create
// revision 3 and mod revision 5; if it is erased at 6 and written at 7, both become 7.
void HeldStore::Store(const std::string& key, const std::string& value) {
  if (keys_.count(key) == 0) create_revisions_[key] = revision_;
  keys_[key] = value;
  mod_revisions_[key] = revision_;
  history_[key].emplace_back(revision_, true);
}

// Dropping the mod revision makes a guard on this key read 0 again, while the history keeps the
// removal for KeyPresentAt.
void HeldStore::Erase(const std::string& key) {
  keys_.erase(key);
  mod_revisions_.erase(key);
  create_revisions_.erase(key);
  history_[key].emplace_back(revision_, false);
}

// The last history entry not later than `revision` decides. With a write at 3 and a removal at 6,
// the key is absent at 2, present at 5 and absent at 6. The early break relies on entries being
// appended in revision order.
store::ClientIntf::KeyAt HeldStore::KeyPresentAt(const std::string& key, int64_t revision,
                                                 std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_reads_) {
    if (error != nullptr) *error = kInjected;
    return KeyAt::kFailed;
  }
  bool present = false;
  const auto it = history_.find(key);
  if (it != history_.end()) {
    for (const auto& [written, after] : it->second) {
      if (written > revision) break;
      present = after;
    }
  }
  return present ? KeyAt::kPresent : KeyAt::kAbsent;
}

// Deletions raise the revision but leave the key's write count alone.
void HeldStore::Apply(const Operation& op) {
  ++revision_;
  if (op.is_delete) {
    Erase(op.key);
  } else {
    Store(op.key, op.value);
    ++write_counts_[op.key];
  }
}

void HeldStore::Submit(Operation op) {
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked ahead of hold_, so a refused plain write is never queued and its callback runs at
    // once.
    refused = TooLarge(op.value);
    if (refused) {
      // A refused write still counts as having reached the key, though neither the value nor the
      // revision changes.
      ++write_counts_[op.key];
    } else if (hold_) {
      pending_.push_back(std::move(op));
      return;
    } else {
      Apply(op);
    }
  }
  if (op.callback) op.callback(!refused, refused ? kTooLarge : "");
}

void HeldStore::SaveDataToDB(std::string key, std::string value, store::DBCallback callback) {
  Submit(Operation{std::move(key), false, std::move(value), std::move(callback)});
}

void HeldStore::DeleteDataFromDB(std::string key, store::DBCallback callback) {
  Submit(Operation{std::move(key), true, "", std::move(callback)});
}

bool HeldStore::SaveDataToDBSync(std::string key, std::string value, std::string* error,
                                 store::DBAnswer* answer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Nothing is applied on this path. When several switches are on, the injected failure wins over
  // the missing answer, and that over the size limit.
  if (fail_sync_writes_ || unanswer_sync_writes_ || TooLarge(value)) {
    *error = fail_sync_writes_       ? sync_write_failure_
             : unanswer_sync_writes_ ? kNoAnswer
                                     : kTooLarge;
    HeldAnswer(answer, revision_, error->c_str());
    // HeldAnswer has set -1; only a missing answer that was not overridden by an injected failure
    // becomes code 4.
    if (answer != nullptr && unanswer_sync_writes_ && !fail_sync_writes_) {
      answer->code = kDeadlineExceeded;
    }
    return false;
  }
  Apply(Operation{std::move(key), false, std::move(value), nullptr});
  // The write is already in the key space here, so a caller that takes false to mean "not stored"
  // is wrong; code 4 tells this case from a refusal.
  if (land_sync_writes_unanswered_) {
    *error = kNoAnswer;
    HeldAnswer(answer, revision_, error->c_str());
    if (answer != nullptr) answer->code = kDeadlineExceeded;
    return false;
  }
  HeldAnswer(answer, revision_, nullptr);
  return true;
}

// Every size and then the guard are checked before the first change, which is what makes the write
// all or nothing.
store::RecordWriteResult HeldStore::ApplyRecords(const store::RecordWrite& write) {
  store::RecordWriteResult result;
  for (const auto& record : write.records) {
    if (TooLarge(record.second)) {
      result.code = -1;
      result.error = kTooLarge;
      return result;
    }
  }
  if (!write.guard_key.empty()) {
    // An absent key counts as revision 0, so guard_revision 0 means "only if the key does not
    // exist". If the key was last written at 7 and the guard says 5, the result carries 7 and the
    // current value, enough for the caller to try again.
    const auto it = mod_revisions_.find(write.guard_key);
    const int64_t written = it == mod_revisions_.end() ? 0 : it->second;
    if (written != write.guard_revision) {
      result.guard_failed = true;
      result.revision = written;
      result.guard_present = keys_.count(write.guard_key) != 0;
      if (result.guard_present) result.guard_value = keys_[write.guard_key];
      result.error = write.guard_key + " was written at revision " + std::to_string(written);
      return result;
    }
  }
  // Raised once for the whole write: from revision 9, all its records and deletions are stamped
  // 10. Deletions come after the records, so a key named in both ends up absent.
  ++revision_;
  for (const auto& [key, value] : write.records) {
    Store(key, value);
    ++write_counts_[key];
  }
  for (const std::string& key : write.deletions) {
    Erase(key);
  }
  result.stored = true;
  result.revision = revision_;
  return result;
}

// `failed` serves two cases: a write refused before it is applied, and one applied whose answer is
// lost. In the second the result of ApplyRecords is thrown away, a failed guard included.
store::RecordWriteResult HeldStore::SaveRecordsToDBSync(const store::RecordWrite& write) {
  std::lock_guard<std::mutex> lock(mu_);
  store::RecordWriteResult failed;
  failed.code = fail_sync_writes_ ? -1 : kDeadlineExceeded;
  failed.unknown = !fail_sync_writes_;
  failed.error = fail_sync_writes_ ? sync_write_failure_ : kNoAnswer;
  if (fail_sync_writes_ || unanswer_sync_writes_) return failed;
  const store::RecordWriteResult result = ApplyRecords(write);
  return land_sync_writes_unanswered_ ? failed : result;
}

void HeldStore::SaveRecordsToDB(store::RecordWrite write, store::RecordWriteDone done) {
  Operation op;
  // The key is only a label for Pending; the content stays in op.records. It has to be read before
  // `write` is moved from below.
  if (!write.records.empty()) {
    op.key = write.records.front().first;
  } else if (!write.deletions.empty()) {
    op.key = write.deletions.front();
    op.is_delete = true;
  }
  op.records = std::make_shared<const store::RecordWrite>(std::move(write));
  op.records_done = std::move(done);
  store::RecordWriteResult result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hold_) {
      pending_.push_back(std::move(op));
      return;
    }
    result = ApplyRecords(*op.records);
  }
  // Passed as ok even if the guard failed, because Finish then hands `result` on unchanged.
  Finish(op, true, false, "", result);
}

bool HeldStore::DeleteDataFromDBSync(std::string key, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_sync_writes_) {
    *error = sync_write_failure_;
    return false;
  }
  ++revision_;  // a removal is a revision of its own, as every write
  Erase(key);
  return true;
}

// An absent key is a successful read with an empty value; kv_count, 0 or 1, tells it from a key
// that stores an empty value.
bool HeldStore::LoadDataByKeyFromDB(std::string key, std::string* value, std::string* error,
                                    store::DBAnswer* answer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_reads_) {
    if (error != nullptr) *error = kInjected;
    HeldAnswer(answer, revision_, kInjected);
    return false;
  }
  const auto it = keys_.find(key);
  *value = it == keys_.end() ? "" : it->second;
  HeldAnswer(answer, revision_, nullptr, it == keys_.end() ? 0 : 1);
  if (answer != nullptr && it != keys_.end()) answer->mod_revision = mod_revisions_[key];
  return true;
}

bool HeldStore::LoadDataByPrefixFromDB(std::string prefix, std::vector<std::string>* values,
                                       std::string* error, store::DBAnswer* answer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_reads_) {
    *error = kInjected;
    HeldAnswer(answer, revision_, kInjected);
    return false;
  }
  size_t found = 0;
  std::vector<std::string> keys;
  std::vector<int64_t> mod_revisions;
  std::vector<int64_t> create_revisions;
  // The map is sorted, so keys sharing the prefix are adjacent and the scan ends at the first that
  // differs. Position i in each of the answer's lists belongs to the same key.
  for (auto it = keys_.lower_bound(prefix);
       it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    values->push_back(it->second);
    keys.push_back(it->first);
    mod_revisions.push_back(mod_revisions_[it->first]);
    create_revisions.push_back(create_revisions_[it->first]);
    ++found;
  }
  HeldAnswer(answer, revision_, nullptr, found);
  if (answer != nullptr) {
    answer->keys = std::move(keys);
    answer->mod_revisions = std::move(mod_revisions);
    answer->create_revisions = std::move(create_revisions);
  }
  return true;
}

bool HeldStore::LoadDataByPrefixInitialPosition(std::string, int32_t, std::vector<std::string>*,
                                                std::string*, std::string* error) {
  *error = "not offered";
  return false;
}

bool HeldStore::LoadDataByPrefixMiddlePosition(std::string, std::string, int32_t,
                                               std::vector<std::string>*, std::string*,
                                               std::string* error) {
  *error = "not offered";
  return false;
}

}  // namespace dovex::orvo::testing
