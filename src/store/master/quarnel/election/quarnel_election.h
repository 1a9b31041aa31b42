#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/coordinator/election.h"
#include "common/coordinator/lease.h"

namespace dovex::orvo::common::coordinator {
class Client;
}  // namespace dovex::orvo::common::coordinator

namespace dovex::orvo::store {
class LeaderFence;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

// One master instance as the status command lists it.
struct QuarnelMemberInfo {
  std::string name;   // a master's "ip:port" (QuarnelElection::SetMasters)
  std::string role;   // "leader" (the answering instance) or "backup"
  std::string state;  // "normal" (has a live membership record) or "fault"
};

// What the console asks of the election to name the leader: the answer
// comes when the store has given it, so that the asking thread (the update
// thread) never waits on the store.
class LeaderSource {
 public:
  virtual ~LeaderSource() = default;
  // Calls `done` once with the current leader's name, "" when the inquiry
  // failed: on the store client's thread once the store answers, or on the
  // calling thread when the answer is at hand already.
  virtual void InquireLeaderAsync(std::function<void(std::string leader)> done) = 0;
  // The cluster WWN.
  virtual std::string ClusterWwn() const = 0;
};

// Makes one running master the leader and gives the cluster its identity.
//
// Every instance takes a lease, joins the election "/qn/leader", loads (or
// creates) the cluster WWN "/qn/qn_wwn" and the leadership version
// "/qn/qn_version", writes its membership record "/qn/member/<name>" bound to
// the lease, and campaigns until it wins; the winner adds one to the stored
// version. Two events end a leader (logged, log flushed, then the on-fatal
// action, which by default raises SIGTERM): a keep-alive error for the lease,
// and a leader record that is not its own -- except while QuarnelLeaderQuit
// is giving the leadership and the lease up on purpose.
//
// A standby holds nothing, so the loss of its lease (etcd stalled past it,
// or revoked it) ends nothing: it gives its campaign and that lease up at
// once and joins the election again with a new one once the store answers.
// It leads only with the key its campaign won still in the store: the new
// version is stored in a transaction that compares that key, before it
// takes the leadership; a win on a lease whose deadline has passed, or whose
// key is gone, joins the election again instead.
//
// It feeds the leader fence (leader_fence.h): the lease's grant and renewals
// (each counted from when its request left), its loss, and the election key
// it won with. The fence's first refusal is fatal too: work was dropped, so
// this instance never leads again. It revokes its lease first (at most
// kRevokeWait), so that a standby wins at once rather than after the lease's
// time, then ends as above.
//
// Calling order, on the main thread: Init -> QuarnelLeaderElection -> (lead)
// -> QuarnelLeaderQuit.
class QuarnelElection : public LeaderSource {
 public:
  static constexpr const char* kElectionName = "/qn/leader";
  static constexpr const char* kWwnKey = "/qn/qn_wwn";
  static constexpr const char* kVersionKey = "/qn/qn_version";
  static constexpr const char* kMemberPrefix = "/qn/member/";

  // Result codes of the Leader... operations (0 is success).
  enum : int {
    kObserveFailed = 1,
    kCampaignFailed = 2,
    kKeepaliveFailed = 3,
    kInquiryFailed = 4,
    kResignFailed = 5,
    kCloseLeaseFailed = 6,
  };

  // How long the end that the fence's refusal starts waits for the store to
  // revoke the lease: a stalled store lets the lease run out instead.
  static constexpr std::chrono::milliseconds kRevokeWait{2000};

  // What a fatal event does once it is logged; `why` names the event. Runs on
  // the lease or election component's thread.
  using OnFatal = std::function<void(const char* why)>;

  // The process's election: ends this instance as process_end.h says
  // (EndThisInstance) when fatal, feeds the process's LeaderFence.
  static QuarnelElection& GetInstance();

  // The default on-fatal action: raises SIGTERM on the process, once.
  static void RaiseSigterm(const char* why);

  // `fence` (not owned, may be null: none) must outlive the election; the
  // election installs a first-refusal hook on it.
  explicit QuarnelElection(OnFatal on_fatal = &RaiseSigterm, LeaderFence* fence = nullptr);
  // Closes the lease component of the client when this object took a lease:
  // its keep-alive and observation handlers call back into this object, so
  // they are ended first (they take the end as asked for). Gives the fence's
  // hook back and waits for an end the fence started.
  ~QuarnelElection();
  QuarnelElection(const QuarnelElection&) = delete;
  QuarnelElection& operator=(const QuarnelElection&) = delete;

  // Grants a lease of `ttl_seconds`, makes the election for it and loads the
  // WWN and the leadership version, creating each when the store has none.
  // `name` (the listening address) names this instance. False after an error
  // line when any step fails, also when the stored version is not a number.
  bool Init(const std::shared_ptr<common::coordinator::Client>& client, int64_t ttl_seconds,
            const std::string& name);

  // Observes the election, keeps the lease alive, writes the membership record
  // and campaigns, once a second after a failed attempt, until this instance
  // wins; then adds one to the stored version in a transaction that also
  // compares the won key, and leads. Returns true once leading with the new
  // version stored; false when a step before the campaign failed, or the
  // version's write. A lease that lapses meanwhile, or a win whose key is
  // gone, is replaced (JoinAgain), without limit.
  bool QuarnelLeaderElection();

  // Shutdown: resigns the leadership, then closes the lease. The handlers
  // take the ends they cause as asked for. Returns LeaderCloseLease's result.
  int QuarnelLeaderQuit();

  int LeaderObserve();
  int LeaderKeepalive();
  // One campaign: 0 once won (leader_key_ is the won key); kCampaignFailed
  // when it ended with an error, or when the lease lapsed while it waited
  // (it is then given up at once).
  int LeaderCampaign();
  int LeaderResign();
  int LeaderCloseLease();
  // Revokes the lease at the store, waiting at most kRevokeWait: the
  // election key and the membership record go with it. A failure is logged.
  void LeaderRevokeLease();

  // The current leader's record in *result: 0, or kInquiryFailed.
  int LeaderInquiry(common::coordinator::LeaderResult* result);
  // The leader's name, or "" when the inquiry failed.
  std::string GetQuarnelLeader();
  // The same without waiting (LeaderSource); "" at once before Init.
  void InquireLeaderAsync(std::function<void(std::string leader)> done) override;
  std::string ClusterWwn() const override { return wwn_; }
  // The master instances, as start-up read qn_addr_list
  // (common::ReadMasterList): the member list names these until the next
  // start, whatever "config set" stores meanwhile. Set on the main thread
  // before anything asks for members (start-up: before Init); read without a
  // lock.
  void SetMasters(std::vector<std::string> masters) { masters_ = std::move(masters); }

  // Appends one entry per master of SetMasters. With store_unread every
  // entry stays "fault"; otherwise the membership records decide, and a
  // failed read, no record at all or no Init yet empties the whole list.
  void GetQuarnelMember(std::vector<QuarnelMemberInfo>& members, bool store_unread);
  // The same list without waiting: `done` gets it once, on the store
  // client's thread once the store answers (or at once on the calling
  // thread with store_unread, or before Init).
  void InquireMembersAsync(bool store_unread,
                           std::function<void(std::vector<QuarnelMemberInfo>)> done);

  // A new random (version 4) UUID in lower-case text form.
  static std::string GenerateWwn();
  // Replaces the WWN in memory only.
  void GenWWN();

  // WWN: read; when absent, create it only if still absent (so that two first
  // starts agree) and read it back.
  bool LoadWwnFromDB();
  bool SaveWwnToDB();
  // Version: read (a value that is not an unsigned decimal number is an
  // error); when absent, create "0" only if still absent and read it back.
  bool LoadVersionFromDB();
  bool SaveVersionToDB();
  // Adds one to the stored version in a transaction against the record just
  // read, so that every leadership gets a new number; version() follows.
  // The transaction also compares the key the campaign won with (its create
  // revision): false, with *key_gone set, when the store no longer holds it.
  bool BumpVersionInDB(bool* key_gone);

  // Fixed once Init has run; read without a lock.
  const std::string& wwn() const { return wwn_; }
  // The line of the last WWN or leadership version refused as stored
  // (leadership_records.h); "" when none was.
  const std::string& record_fault() const { return record_fault_; }
  uint64_t version() const { return version_; }
  const std::string& name() const { return name_; }
  // The lease this instance holds now (a standby's changes when it lapses).
  int64_t lease_id() const;
  bool is_leader() const;
  // True once a fatal event ended (or is ending) this instance: it leads no
  // more, whatever it was doing.
  bool ended_itself() const { return ended_itself_.load(); }

 private:
  void OnObserved(const common::coordinator::LeaderResult& result, const std::string& name,
                  const std::string& campaign_value);
  void OnKeepAlive(const common::coordinator::LeaseKeepAliveResult& result);
  // Grants a lease of ttl_seconds_ and makes the election for it.
  bool GrantLease();
  // Observes the election, keeps the lease alive and writes the membership
  // record bound to it.
  bool Join();
  // What became of a won campaign.
  enum class Claim { kLed, kLost, kVersionFailed };
  // Stores the new version against the won key and takes the leadership:
  // kLost (the lease marked lapsed) when the lease it was won with lapsed or
  // may have (its deadline passed), or the won key is gone.
  Claim ClaimLeadership();
  // Takes the leadership the campaign just won, unless the lease it was won
  // with lapsed or may have: then it marks the lease lapsed and returns
  // false.
  bool TakeLeadership();
  // Under mutex_: whether the lease the campaign was won with lapsed or may
  // have (its deadline passed).
  bool LeaseMayHaveLapsed() const;
  // Under mutex_: marks the lease lapsed, and logs that the win on it is not
  // taken.
  void DropWinOnLapsedLease();
  bool lease_lapsed() const;
  // Marks the lease lapsed and gives up the campaign waiting on it.
  void MarkLeaseLapsed();
  void GiveUpCampaign();
  // A standby's lease lapsed (or may have): gives it up (revoked, bounded,
  // so that a key still on it goes), drops its election, and grants, joins
  // with a new one, once a second until every step succeeds.
  void JoinAgain();
  // Revokes lease `id`, waiting at most kRevokeWait.
  common::coordinator::Error RevokeWithinBound(int64_t id);
  // The fence's first refusal: starts the end on a thread of its own (the
  // refusing thread may hold locks, and the revoke waits for the store).
  void OnFenceRefused();
  // Logs the leader record, or the failure: 0, or kInquiryFailed.
  static int ReportLeader(const common::coordinator::LeaderResult& result);
  // Logs, flushes the log and runs the on-fatal action.
  void EndProcess(const char* why);

  uint64_t version_ = 0;
  int64_t ttl_seconds_ = 0;
  common::coordinator::LeaseGrantResult lease_;  // written under mutex_, on the main thread
  common::coordinator::LeaderKey leader_key_;
  std::string name_;
  std::vector<std::string> masters_;
  std::string election_name_ = kElectionName;
  std::string campaign_value_;
  std::string wwn_;
  std::string record_fault_;
  std::shared_ptr<common::coordinator::Client> client_;
  std::shared_ptr<common::coordinator::Election> election_;
  // Guards is_leader_, lease_lapsed_ and lease_ where another thread reads
  // them; never held across a store call.
  mutable std::shared_mutex mutex_;
  bool is_leader_ = false;
  bool lease_lapsed_ = false;  // the standby's lease ended: JoinAgain replaces it
  // The campaign LeaderCampaign waits for; a lapse of the lease ends the
  // wait.
  struct CampaignWait;
  std::mutex campaign_mutex_;
  std::shared_ptr<CampaignWait> campaign_wait_;
  const OnFatal on_fatal_;
  LeaderFence* const fence_;
  uint64_t fence_hook_ = 0;  // the hook installed on fence_
  // QuarnelLeaderQuit (or the destructor) has begun: the ends of the lease
  // and of the leadership that follow are asked for.
  std::atomic<bool> quitting_{false};
  // The end the fence's refusal started has begun: its revoke ends the lease.
  std::atomic<bool> fence_ending_{false};
  std::atomic<bool> ended_itself_{false};  // EndProcess has begun
  std::thread fence_end_;  // the end OnFenceRefused started
};

}  // namespace dovex::orvo::store::qn
