// A store client (ClientIntf) over an in-memory key space whose asynchronous
// writes and deletes can be held and completed later, one by one, in any
// order: for the managers' write ordering, in-flight flags and completions
// that arrive after the world moved on. Synchronous calls answer at once.
// Election calls are not offered (false).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/master/common/db_client.h"

namespace dovex::orvo::testing {

class HeldStore : public store::ClientIntf {
 public:
  // While holding, asynchronous writes and deletes wait for Complete;
  // otherwise they complete at once on the caller's thread.
  void Hold(bool hold);
  // Asynchronous operations waiting, oldest first: their keys.
  std::vector<std::string> Pending() const;
  // Completes the pending operation at `index` (0 is the oldest): with ok it
  // takes effect, then its callback runs with (ok, error). False when there
  // is no such operation.
  bool Complete(size_t index = 0, bool ok = true, const std::string& error = "");
  // Completes the pending operation at `index` as a write the store applied
  // whose answer was lost: it takes effect, and its callback is told it
  // failed with `error` (a RecordWrite's: unanswered, gRPC's DEADLINE_EXCEEDED).
  bool CompleteLanded(size_t index, const std::string& error);
  // The same for a write that did not take effect, its answer lost as well.
  bool CompleteUnanswered(size_t index, const std::string& error);
  // The same for a write still on its way when its answer was given up: it
  // reaches the store only at LandLate, as a late write does (a RecordWrite
  // then lands only while its guard holds; a plain write lands).
  bool CompleteUnansweredLandingLater(size_t index, const std::string& error);
  // The writes still on their way reach the store, oldest first.
  void LandLate();
  // Completes the operations pending now, oldest first (not the ones their
  // callbacks start).
  void CompleteAll();

  // Every later synchronous write, or read, fails with "injected failure".
  void FailSyncWrites(bool fail);
  // The same, but writes fail with `error`; FailSyncWrites(false) ends it.
  void FailSyncWritesWith(const std::string& error);
  // Every later synchronous write changes nothing and gets no answer
  // ("Deadline Exceeded", gRPC's code 4), as with a store that is away.
  void UnanswerSyncWrites(bool unanswer);
  // Every later synchronous write takes effect (a RecordWrite: while its
  // guard holds) but its answer is lost: it answers as UnanswerSyncWrites
  // does.
  void LandSyncWritesUnanswered(bool land);
  // Every later write (asynchronous ones at once, held or not) whose value
  // is larger than `bytes` fails as etcd refuses a request above its
  // --max-request-bytes: "etcdserver: request is too large". 0: no limit.
  void RefuseLargerThan(size_t bytes);
  void FailReads(bool fail);

  std::string Get(const std::string& key) const;  // "" when absent
  bool Has(const std::string& key) const;
  void Put(const std::string& key, const std::string& value);
  // The store revision: one up with every write, Put included.
  int64_t Revision() const;
  // How many writes (of any kind) reached `key`.
  int WriteCount(const std::string& key) const;

  bool Init(const std::string&) override { return true; }
  void SaveDataToDB(std::string key, std::string value, store::DBCallback callback) override;
  // Synchronous answers carry a revision that every applied write raises by
  // one; a failure answers code -1 with its text.
  bool SaveDataToDBSync(std::string key, std::string value, std::string* error,
                        store::DBAnswer* answer = nullptr) override;
  // All or nothing, one revision for all, behind the guard; failing as a
  // synchronous write. The asynchronous form is held as the other
  // asynchronous writes are (Pending names its first key; its guard is
  // checked when it completes).
  store::RecordWriteResult SaveRecordsToDBSync(const store::RecordWrite& write) override;
  void SaveRecordsToDB(store::RecordWrite write, store::RecordWriteDone done) override;
  void DeleteDataFromDB(std::string key, store::DBCallback callback) override;
  bool DeleteDataFromDBSync(std::string key, std::string* error) override;
  // From the keys' history: no revision is ever compacted.
  KeyAt KeyPresentAt(const std::string& key, int64_t revision, std::string* error) override;
  bool LoadDataByKeyFromDB(std::string key, std::string* value, std::string* error,
                           store::DBAnswer* answer = nullptr) override;
  bool LoadDataByPrefixFromDB(std::string prefix, std::vector<std::string>* values,
                              std::string* error, store::DBAnswer* answer = nullptr) override;
  bool LoadDataByPrefixInitialPosition(std::string, int32_t, std::vector<std::string>*,
                                       std::string*, std::string* error) override;
  bool LoadDataByPrefixMiddlePosition(std::string, std::string, int32_t,
                                      std::vector<std::string>*, std::string*,
                                      std::string* error) override;
  bool ElectionToGrant(int32_t, int64_t*) override { return false; }
  bool ElectionToNew(const std::string&, int64_t) override { return false; }
  bool ElectionToObserve(const std::string&,
                         std::function<void(common::coordinator::LeaderResult)>) override {
    return false;
  }
  bool ElectionToCampaign(const std::string&) override { return false; }
  bool ElectionToKeepAlive(
      int64_t, std::function<void(const common::coordinator::LeaseKeepAliveResult&)>) override {
    return false;
  }
  bool ElectionToRevoke(int64_t) override { return false; }

 private:
  struct Operation {
    std::string key;
    bool is_delete = false;
    std::string value;
    store::DBCallback callback;
    // A RecordWrite instead (key: its first record's, or its first
    // deletion's).
    std::shared_ptr<const store::RecordWrite> records{};
    store::RecordWriteDone records_done{};
  };
  void Apply(const Operation& op);  // caller holds mu_
  // A RecordWrite's writes when its guard holds; caller holds mu_.
  store::RecordWriteResult ApplyRecords(const store::RecordWrite& write);
  // Takes the operation at `index` out, applying it when `apply`.
  bool TakePending(size_t index, bool apply, Operation* op,
                   store::RecordWriteResult* records_result);
  // Runs the completion of `op` (outside mu_).
  static void Finish(Operation& op, bool ok, bool unanswered, const std::string& error,
                     const store::RecordWriteResult& records_result);
  bool TooLarge(const std::string& value) const;  // caller holds mu_
  // A key written at the current revision, or removed; caller holds mu_.
  void Store(const std::string& key, const std::string& value);
  void Erase(const std::string& key);
  void Submit(Operation op);

  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, int> write_counts_;
  std::map<std::string, int64_t> mod_revisions_;     // of the keys present
  std::map<std::string, int64_t> create_revisions_;  // of the keys present
  // Each key's writes and removals: (revision, present after it), in order.
  std::map<std::string, std::vector<std::pair<int64_t, bool>>> history_;
  int64_t revision_ = 0;
  std::deque<Operation> pending_;
  std::vector<Operation> late_;  // CompleteUnansweredLandingLater's, without their callbacks
  bool hold_ = false;
  bool fail_sync_writes_ = false;
  std::string sync_write_failure_ = "injected failure";
  bool unanswer_sync_writes_ = false;
  bool land_sync_writes_unanswered_ = false;
  size_t refuse_larger_than_ = 0;
  bool fail_reads_ = false;
};

}  // namespace dovex::orvo::testing
