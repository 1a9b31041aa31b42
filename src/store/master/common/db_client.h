#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/coordinator/election.h"
#include "common/coordinator/lease.h"
#include "store/master/common/record_write.h"

namespace dovex::orvo::common::coordinator {
class Client;
}  // namespace dovex::orvo::common::coordinator

namespace dovex::orvo::store {

class LeaderFence;
class StoreSpace;

// Completion of an asynchronous store write: (true, "") on success, else
// (false, the store's error text). Runs once, on the coordination client's
// completion thread (or at once on the caller's thread when the result is
// already there); it should hand real work to a thread of its own.
using DBCallback = std::function<void(bool ok, const std::string& error)>;

// What the store answered a synchronous put or read with, for callers that
// log it: the answer's revision, its error code and text (0 and "" on
// success), the number of key-values a read returned, and the value a put
// replaced when the store sent it back (empty otherwise).
struct DBAnswer {
  int64_t revision = 0;
  int code = 0;
  std::string message;
  size_t kv_count = 0;
  std::string prev_value;
  int64_t mod_revision = 0;  // a read of one key: when it was last written (0: absent)
  // A read of a prefix: the key of each value read, when it was last
  // written and when it was created, in the values' order.
  std::vector<std::string> keys{};
  std::vector<int64_t> mod_revisions{};
  std::vector<int64_t> create_revisions{};
};


// The master's store operations. Keys and values are byte strings. Every
// operation but Init requires a successful Init; the election operations
// Observe and Campaign also require a successful ElectionToNew. Synchronous
// operations block their caller until the coordination client has answered
// (its own deadlines and retries decide when).
class ClientIntf {
 public:
  virtual ~ClientIntf() = default;

  // Builds the coordination client of backend "etcd" for `endpoints`
  // (comma-separated host:port). False when it cannot be built.
  virtual bool Init(const std::string& endpoints) = 0;

  virtual void SaveDataToDB(std::string key, std::string value, DBCallback callback) = 0;
  // On failure *error = the store's error text; untouched on success. Every
  // synchronous put and read also fills *answer when it is not null.
  virtual bool SaveDataToDBSync(std::string key, std::string value, std::string* error,
                                DBAnswer* answer = nullptr) = 0;
  // A RecordWrite, waited for, or with `done` called once as the
  // asynchronous writes' callbacks are.
  virtual RecordWriteResult SaveRecordsToDBSync(const RecordWrite& write) = 0;
  virtual void SaveRecordsToDB(RecordWrite write, RecordWriteDone done) = 0;
  // Deleting a key that does not exist succeeds.
  virtual void DeleteDataFromDB(std::string key, DBCallback callback) = 0;
  virtual bool DeleteDataFromDBSync(std::string key, std::string* error) = 0;

  // True on a successful read: *value = the key's value, or "" when the key
  // does not exist (answer->mod_revision: when it was last written, 0). False when the read failed: *value is untouched and
  // *error (when not null) holds the store's text.
  virtual bool LoadDataByKeyFromDB(std::string key, std::string* value, std::string* error,
                                   DBAnswer* answer = nullptr) = 0;
  // Whether `key` existed at the store's revision `revision` (a read at that
  // revision): kFailed with *error when the read failed, kCompacted when the
  // store no longer keeps that revision (it cannot tell).
  enum class KeyAt { kPresent, kAbsent, kCompacted, kFailed };
  virtual KeyAt KeyPresentAt(const std::string& key, int64_t revision, std::string* error) = 0;
  // Appends the values of every key under `prefix`, in key order, to *values
  // (which is not cleared; answer->keys and mod_revisions are, and name
  // them). False with *error when the read failed.
  virtual bool LoadDataByPrefixFromDB(std::string prefix, std::vector<std::string>* values,
                                      std::string* error, DBAnswer* answer = nullptr) = 0;

  // Paging through the keys under a prefix, `limit` keys per page:
  //   more = LoadDataByPrefixInitialPosition(prefix, limit, &vals, &next, &err);
  //   while (more) more = LoadDataByPrefixMiddlePosition(next, prefix, limit, &vals, &next, &err);
  //   if (!err.empty()) ... the paging stopped on a failed read, not at the end.
  // A page with records replaces *values with its values and sets *next_key
  // to the key just after its last one; an empty page leaves both alone.
  // Returns whether more keys remain. *error is cleared by a successful read
  // and set to the store's text (never empty) by a failed one, which also
  // returns false and leaves *values and *next_key alone.
  virtual bool LoadDataByPrefixInitialPosition(std::string prefix, int32_t limit,
                                               std::vector<std::string>* values,
                                               std::string* next_key, std::string* error) = 0;
  virtual bool LoadDataByPrefixMiddlePosition(std::string start_key, std::string prefix,
                                              int32_t limit, std::vector<std::string>* values,
                                              std::string* next_key, std::string* error) = 0;

  // Lease and election helpers over the coordination client.
  virtual bool ElectionToGrant(int32_t ttl_seconds, int64_t* lease_id) = 0;
  virtual bool ElectionToNew(const std::string& name, int64_t lease_id) = 0;
  virtual bool ElectionToObserve(const std::string& name,
                                 std::function<void(common::coordinator::LeaderResult)> callback) = 0;
  // Waits until this lease leads (or the campaign fails).
  virtual bool ElectionToCampaign(const std::string& value) = 0;
  virtual bool ElectionToKeepAlive(
      int64_t lease_id,
      std::function<void(const common::coordinator::LeaseKeepAliveResult&)> callback) = 0;
  // Fire and forget: always true.
  virtual bool ElectionToRevoke(int64_t lease_id) = 0;
};

// The process's store client: holds the coordination client that the rest of
// the master shares (client()). No lock of its own: Init and ElectionToNew run
// before other threads use it.
//
// With a fence, the coordination client it holds (and hands out) is fenced
// (fenced_client.h): once this master leads, a write after its lease's
// deadline, or one that reaches the store after its election key is gone,
// fails with "quarnel is not leader: ..." and changes nothing; it reaches the
// caller as any failed write does (false and the text, or the callback's).
// With a fence and a StoreSpace, the answer of every write and lease grant
// also goes to the StoreSpace before the caller has it.
class DBClient : public ClientIntf {
 public:
  // The process's store client, fenced by the process's LeaderFence, its
  // answers noted by the process's StoreSpace.
  static DBClient& GetInstance();

  // `fence` and `space` (not owned, may be null: none) must outlive the
  // client.
  explicit DBClient(LeaderFence* fence = nullptr, StoreSpace* space = nullptr)
      : fence_(fence), space_(space) {}
  ~DBClient() override;
  DBClient(const DBClient&) = delete;
  DBClient& operator=(const DBClient&) = delete;

  bool Init(const std::string& endpoints) override;
  // The same; when the store refused the client (etcd refused its login),
  // *failure says so in words for an operator.
  bool Init(const std::string& endpoints, std::string* failure);
  // Before Init: the client Init builds sends no request larger than
  // `bytes` (the store's own limit); 0, as at start, sets no limit.
  void LimitRequests(int64_t bytes) { max_request_bytes_ = bytes; }
  // Uses an existing coordination client (tests, other backends), fenced as
  // Init's.
  void SetClient(std::shared_ptr<common::coordinator::Client> client);
  // The coordination client; null before a successful Init.
  const std::shared_ptr<common::coordinator::Client>& client() const { return client_; }

  void SaveDataToDB(std::string key, std::string value, DBCallback callback) override;
  bool SaveDataToDBSync(std::string key, std::string value, std::string* error,
                        DBAnswer* answer = nullptr) override;
  RecordWriteResult SaveRecordsToDBSync(const RecordWrite& write) override;
  void SaveRecordsToDB(RecordWrite write, RecordWriteDone done) override;
  void DeleteDataFromDB(std::string key, DBCallback callback) override;
  bool DeleteDataFromDBSync(std::string key, std::string* error) override;
  bool LoadDataByKeyFromDB(std::string key, std::string* value, std::string* error,
                           DBAnswer* answer = nullptr) override;
  KeyAt KeyPresentAt(const std::string& key, int64_t revision, std::string* error) override;
  bool LoadDataByPrefixFromDB(std::string prefix, std::vector<std::string>* values,
                              std::string* error, DBAnswer* answer = nullptr) override;
  bool LoadDataByPrefixInitialPosition(std::string prefix, int32_t limit,
                                       std::vector<std::string>* values, std::string* next_key,
                                       std::string* error) override;
  bool LoadDataByPrefixMiddlePosition(std::string start_key, std::string prefix, int32_t limit,
                                      std::vector<std::string>* values, std::string* next_key,
                                      std::string* error) override;

  // Moves a record in one transaction: puts new_key = new_value and deletes
  // old_key, only when old_key exists with a non-empty value. Reports false
  // with a text when the store failed or when old_key did not qualify (then
  // nothing changed).
  void WriteNewKeyThenDelOldKey(const std::string& new_key, const std::string& new_value,
                                const std::string& old_key, DBCallback callback);
  bool WriteNewKeyAndDelOldKeySync(const std::string& new_key, const std::string& new_value,
                                   const std::string& old_key);

  bool ElectionToGrant(int32_t ttl_seconds, int64_t* lease_id) override;
  bool ElectionToNew(const std::string& name, int64_t lease_id) override;
  bool ElectionToObserve(const std::string& name,
                         std::function<void(common::coordinator::LeaderResult)> callback) override;
  bool ElectionToCampaign(const std::string& value) override;
  bool ElectionToKeepAlive(
      int64_t lease_id,
      std::function<void(const common::coordinator::LeaseKeepAliveResult&)> callback) override;
  bool ElectionToRevoke(int64_t lease_id) override;

  // Waits until every asynchronous write started so far has run its
  // callback; false when some are still out at the deadline. A leader that
  // stops calls it before it resigns, so that its last writes still pass the
  // fence rather than failing on the way out.
  bool WaitForWrites(std::chrono::milliseconds deadline);

 private:
  // Holds an asynchronous write in the count until it is released.
  std::shared_ptr<void> TrackWrite();

  LeaderFence* const fence_;
  StoreSpace* const space_;
  int64_t max_request_bytes_ = 0;
  std::mutex writes_mutex_;
  std::condition_variable writes_done_;
  int writes_in_flight_ = 0;
  std::shared_ptr<common::coordinator::Client> client_;
  std::shared_ptr<common::coordinator::Election> election_;
};

// Turns the "dbcall" log lines of the asynchronous writes on or off (on at
// start).
void SetDBPrintSwitch(bool on);

}  // namespace dovex::orvo::store
