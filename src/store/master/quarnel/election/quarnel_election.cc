/*
 * Campaigns for the leadership of a group of masters in a coordination store, and ends the
 * instance when a held leadership is lost. Init obtains a lease and the stored WWN and version;
 * QuarnelLeaderElection then joins, campaigns and claims, starting over with a new lease when a
 * standby's lapses; QuarnelLeaderQuit hands over. Store callbacks run beside this path, so the
 * lease and the leader flag share mutex_, the pending campaign has campaign_mutex_, and atomics
 * tell an orderly end from a loss. The optional fence learns the lease's deadlines and the won
 * key.
 */
#include "store/master/quarnel/election/quarnel_election.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/coordinator/call_bounds.h"
#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "common/coordinator/txn.h"
#include "common/error_code.h"
#include "common/logger.h"
#include "orvo_log.h"
#include "store/master/common/leader_fence.h"
#include "store/master/common/store_await.h"
#include "store/master/quarnel/election/leadership_records.h"
#include "store/master/quarnel/election/process_end.h"

namespace dovex::orvo::store::qn {

namespace coord = common::coordinator;
using Bytes = coord::Slice<unsigned char>;

namespace {

// Store writes of the version are retried this often when another writer
// changed the record between our read and our write.
constexpr int kVersionWriteAttempts = 16;

// Whether the else-branch of a failed transaction read the election key at
// `create_revision`.
bool HoldsKey(const coord::TxnResult& failed, int64_t create_revision) {
  // The else-branch holds one Get, so its answer is the first response. A deleted key comes back
  // as an empty list, and a key created anew under the same name has another create revision; both
  // count as not held.
  if (failed.responses.empty() || !failed.responses.front().HasRangeResult()) return false;
  const auto& kvs = failed.responses.front().GetRangeResult().kvs;
  return !kvs.empty() && kvs.front().create_revision == create_revision;
}

// Puts key = value only when the key does not exist yet.
coord::TxnResult CreateIfAbsent(coord::Client& client, const std::string& key,
                                const std::string& value) {
  std::unique_ptr<coord::Txn> txn = client.BeginTxn();
  // A create revision of 0 is how etcd compares a key that does not exist. When the key is there,
  // nothing is written yet no error is set, so a lost race looks like success to callers that test
  // only the error.
  txn->If({coord::Cmp::Compare(coord::Cmp::CreateRevision(Bytes(key)), "=", int64_t{0})})
      .Then({coord::Op::OpPut(Bytes(key), Bytes(value))});
  return Await(txn->Commit());
}

// Reads `key` into *value. When the store has no record, runs `create` once,
// which offers a first value only if the key is still absent, and reads
// again: whichever instance got there first wins, and everyone reads the
// winner back. False after an error line naming `what` when a read fails, or
// when `create` fails (it logs its own line).
bool ReadOrCreate(coord::Client& client, const char* key, const char* what,
                  const std::function<bool()>& create, std::string* value) {
  // With no record, the first pass creates one and the second reads back the winner. Finding
  // nothing on the second pass means the record was deleted in between, which is reported instead
  // of creating it again.
  for (int pass = 0; pass < 2; ++pass) {
    const coord::RangeResult stored = Await(client.kv()->Get(Bytes(key)));
    if (!stored.error.Ok()) {
      QN_LOG(error) << "FAILED to load quarnel " << what << " from DB, "
                    << FailureText(stored.error);
      return false;
    }
    if (!stored.kvs.empty()) {
      *value = stored.kvs.front().value.string();
      return true;
    }
    if (pass == 0 && !create()) return false;
  }
  QN_LOG(error) << "FAILED to load quarnel " << what << " from DB, " << key
                << " vanished after it was created";
  return false;
}

}  // namespace

// A campaign LeaderCampaign waits for: its result, or the lease's lapse.
struct QuarnelElection::CampaignWait {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<coord::CampaignResult> result;
  // Wins over a result that is also there: a key won on a lapsed lease is of no use.
  bool given_up = false;

  void Set(coord::CampaignResult answered) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      result = std::move(answered);
    }
    changed.notify_all();
  }
  void GiveUp() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      given_up = true;
    }
    changed.notify_all();
  }
  // The result, or nothing when given up first.
  std::optional<coord::CampaignResult> Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return result.has_value() || given_up; });
    return given_up ? std::nullopt : result;
  }
};

QuarnelElection& QuarnelElection::GetInstance() {
  static QuarnelElection instance(&EndThisInstance, &LeaderFence::GetInstance());
  return instance;
}

QuarnelElection::QuarnelElection(OnFatal on_fatal, LeaderFence* fence)
    : on_fatal_(std::move(on_fatal)), fence_(fence) {
  if (fence_ != nullptr) fence_hook_ = fence_->OnFirstRefusal([this] { OnFenceRefused(); });
}

QuarnelElection::~QuarnelElection() {
  // Once the hook is removed it neither runs nor is running: fence_end_ is
  // set for good.
  if (fence_ != nullptr) fence_->RemoveFirstRefusal(fence_hook_);
  // This thread runs LeaderRevokeLease and EndProcess on the object's members, so it has to finish
  // before they are destroyed.
  if (fence_end_.joinable()) fence_end_.join();
  // Set before the lease is closed, so that OnKeepAlive takes the lease's end for a shutdown and
  // not for a loss.
  quitting_.store(true);
  if (client_ != nullptr && lease_.id != 0) client_->CloseLease();
  election_.reset();  // ends the observation before the members go
}

bool QuarnelElection::is_leader() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return is_leader_;
}

int64_t QuarnelElection::lease_id() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return lease_.id;
}

bool QuarnelElection::Init(const std::shared_ptr<coord::Client>& client, int64_t ttl_seconds,
                           const std::string& name) {
  client_ = client;
  ttl_seconds_ = ttl_seconds;
  // The lease comes first because GrantLease also builds election_, which Join and the campaign
  // need.
  if (!GrantLease()) return false;
  name_ = name;
  campaign_value_ = name_;
  if (!LoadWwnFromDB()) return false;
  return LoadVersionFromDB();
}

bool QuarnelElection::GrantLease() {
  const auto asked = LeaderFence::Clock::now();  // the lease lives ttl from here at least
  const coord::LeaseGrantResult granted = Await(client_->Grant(ttl_seconds_));
  if (!granted.error.Ok()) {
    QN_LOG(error) << "quarnel lease grant FAILED.";
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    lease_ = granted;
    lease_lapsed_ = false;
    // The fence gets the time before the request: with a ttl of 10 s and an answer that took 2 s,
    // counting from the answer could overstate the remaining 8 s as 10.
    if (fence_ != nullptr) fence_->LeaseGranted(asked, lease_.ttl);
  }
  QN_LOG(info) << "quarnel lease grant SUCCEED. lease id=" << lease_.id;
  election_ = client_->NewElection(election_name_, lease_.id);
  if (election_ == nullptr) {
    QN_LOG(error) << "quarnel NewElection FAILED.";
    return false;
  }
  return true;
}

// The member record is put under the lease, so the store drops it when the lease ends. That is
// what lets GetQuarnelMember take a record's presence as a sign of life, and why JoinAgain has to
// write it anew.
bool QuarnelElection::Join() {
  if (LeaderObserve() != 0) return false;
  if (LeaderKeepalive() != 0) return false;
  const coord::PutResult member = Await(client_->kv()->Put(
      Bytes(kMemberPrefix + name_), Bytes(name_), {coord::OpOption::WithLease(lease_.id)}));
  if (!member.error.Ok()) {
    QN_LOG(error) << "write failed, Error: code=" << member.error.Code()
                  << ", msg=" << member.error.Message();
    return false;
  }
  return true;
}

// Blocks until this instance leads, then returns true. It returns false when the first Join fails
// or the version cannot be raised; a lost claim or a lapsed lease leads to JoinAgain and another
// campaign instead.
bool QuarnelElection::QuarnelLeaderElection() {
  if (!Join()) return false;
  QN_LOG(info) << "quarnel election begins......";
  // A standby waits inside one campaign for as long as another instance
  // leads; the loop turns when the campaign ends with an error, is given up
  // because the lease lapsed, or won with a key that does not hold.
  while (true) {
    if (LeaderCampaign() == 0) {
      const Claim claim = ClaimLeadership();
      if (claim == Claim::kLed) return true;
      if (claim == Claim::kVersionFailed) return false;
    } else if (!lease_lapsed()) {
      // The pause keeps a campaign that fails at once from being repeated in a tight loop.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      QN_LOG(debug) << "FAILED to win the campaign, try again.";
      // etcd ends a campaign on a lease it no longer knows; the keep-alive
      // may not have told yet.
      coord::LeaseTimeToLiveResult lease;
      {
        const coord::ScopedCallDeadline bounded(coord::CallBounds::Clock::now() + kRevokeWait);
        lease = Await(client_->TimeToLive(lease_id()));
      }
      // etcd answers for an expired or unknown lease with a ttl of -1. A failed query proves
      // nothing about the lease, so the campaign is tried again on it.
      if (lease.error.Ok() && lease.ttl < 0) MarkLeaseLapsed();
    }
    if (lease_lapsed()) JoinAgain();
  }
}

// Turns a won campaign into leadership: check the lease, raise the stored version in a transaction
// that depends on the won key, then check the lease again and lead. The second check is needed
// because the lease may lapse during the store calls. Every kLost path leaves the lapse flag set,
// so the caller joins again with a new lease.
QuarnelElection::Claim QuarnelElection::ClaimLeadership() {
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (LeaseMayHaveLapsed()) {
      DropWinOnLapsedLease();
      return Claim::kLost;
    }
  }
  bool key_gone = false;
  if (!BumpVersionInDB(&key_gone)) {
    if (!key_gone) return Claim::kVersionFailed;
    QN_LOG(warning) << "quarnel " << name_ << " won the campaign with key " << leader_key_.key
                    << ", which the store no longer holds (its lease " << lease_id()
                    << " may be gone): it does not lead with it.";
    MarkLeaseLapsed();
    return Claim::kLost;
  }
  if (!TakeLeadership()) return Claim::kLost;
  QN_LOG(info) << "quarnel " << name_ << " is Leader.";
  return Claim::kLed;
}

// The caller holds mutex_. The fence is asked too because its deadline can pass before the
// keep-alive has reported a failure; without a fence only the flag counts.
bool QuarnelElection::LeaseMayHaveLapsed() const {
  return lease_lapsed_ || (fence_ != nullptr && !fence_->LeaseLive());
}

// The caller holds mutex_ exclusively, so the flag is set directly: MarkLeaseLapsed would lock the
// same mutex a second time.
void QuarnelElection::DropWinOnLapsedLease() {
  lease_lapsed_ = true;
  QN_LOG(warning) << "quarnel " << name_ << " won the campaign on lease " << lease_.id
                  << ", whose deadline has passed: it does not lead with it.";
}

bool QuarnelElection::TakeLeadership() {
  // Decided under the lock that the keep-alive's failure takes: either the
  // lapse is seen here, or the failure finds a leader and ends it.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (LeaseMayHaveLapsed()) {
    DropWinOnLapsedLease();
    return false;
  }
  // From here on every store write carries the won key.
  if (fence_ != nullptr) fence_->Lead(leader_key_.key, leader_key_.rev);
  // Set after the fence has the key, so whoever sees this instance lead finds the fence already
  // told.
  is_leader_ = true;
  return true;
}

bool QuarnelElection::lease_lapsed() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return lease_lapsed_;
}

void QuarnelElection::MarkLeaseLapsed() {
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    lease_lapsed_ = true;
  }
  GiveUpCampaign();
}

void QuarnelElection::GiveUpCampaign() {
  std::lock_guard<std::mutex> lock(campaign_mutex_);
  // Null between campaigns; a lapse that arrives then is caught by the check in LeaderCampaign.
  if (campaign_wait_ != nullptr) campaign_wait_->GiveUp();
}

// Retries with a one-second pause until both a new lease and a full Join succeed. A failed grant
// leaves the id at 0, so the next pass has nothing to revoke; a grant followed by a failed Join
// leaves a fresh id, which the next pass revokes before asking for another.
void QuarnelElection::JoinAgain() {
  while (true) {
    int64_t given_up;
    {
      // From here on the old lease's results are not this instance's.
      std::unique_lock<std::shared_mutex> lock(mutex_);
      given_up = lease_.id;
      // With the id at 0, OnKeepAlive drops results for the old lease, including a failure that
      // the revoke below may cause.
      lease_.id = 0;
    }
    if (given_up != 0) {
      QN_LOG(warning) << "quarnel " << name_ << " gives lease " << given_up
                      << " up and joins the election again with a new one.";
      // A campaign's key may still be on the old lease at the store.
      const coord::Error revoked = RevokeWithinBound(given_up);
      if (!revoked.Ok()) {
        QN_LOG(info) << "quarnel did not revoke lease " << given_up << ": "
                     << FailureText(revoked);
      }
    }
    election_.reset();  // ends its campaign and its observation
    if (GrantLease() && Join()) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

int QuarnelElection::QuarnelLeaderQuit() {
  // Set first, because the resignation and the closed lease can both reach the callbacks, which
  // would otherwise treat them as a lost leadership. A failed resignation does not stop the lease
  // from being closed, and only the closing's result is returned.
  quitting_.store(true);
  LeaderResign();
  return LeaderCloseLease();
}

int QuarnelElection::LeaderObserve() {
  const std::string name = name_;
  const std::string value = campaign_value_;
  const coord::Error error = election_->Observe(
      election_name_,
      [this, name, value](coord::LeaderResult result) { OnObserved(result, name, value); });
  if (!error.Ok()) {
    QN_LOG(error) << "quarnel observation for leader election FAIL";
    return kObserveFailed;
  }
  QN_LOG(debug) << "quarnel observation for leader election SUCCEED, lease id:" << lease_.id;
  return 0;
}

void QuarnelElection::OnObserved(const coord::LeaderResult& result, const std::string& name,
                                 const std::string& campaign_value) {
  QN_LOG(debug) << "observe_callback header ok=" << (result.error.Ok() ? 1 : 0)
                << ", current quarnel election value used to campaign: " << campaign_value;
  if (!result.error.Ok()) {
    QN_LOG(info) << ",err msg:" << result.error.Message();
    return;
  }
  const coord::KeyValue& kv = result.kv;
  QN_LOG(info) << "quarnel_election_observe_callback leader key=" << kv.key.string()
               << ", quarnel_election_observe_callback leader value=" << kv.value.string()
               << ", leader create_revision=" << kv.create_revision
               << ", leader mod_revision=" << kv.mod_revision << ", leader version=" << kv.version
               << ", leader lease=" << kv.lease;
  // The winner is recognised by value alone, so each instance needs a name of its own: two with
  // the same name would each take the other's win for theirs.
  if (kv.value.string() == campaign_value) {
    QN_LOG(info) << " Now quarnel is:" << name << " becomes leader";
    return;
  }
  QN_LOG(info) << name << " is NOT leader.";
  if (!is_leader()) return;
  if (quitting_.load() || fence_ending_.load()) {
    // Our own resignation, or the fence's end's revoke, handed the leadership over.
    QN_LOG(info) << "quarnel " << name << " handed the leadership over on "
                 << (quitting_.load() ? "shutdown." : "its fence's refusal.");
    return;
  }
  QN_LOG(warning) << "FAILED to renew quarnel lease.";
  EndProcess("another instance leads");
}

int QuarnelElection::LeaderKeepalive() {
  QN_LOG(debug) << "quarnel extends the lease term, lease id: " << lease_.id
                << ", ttl: " << lease_.ttl;
  const coord::Error error = client_->KeepAlive(
      lease_.id, [this](const coord::LeaseKeepAliveResult& result) { OnKeepAlive(result); });
  return error.Ok() ? 0 : kKeepaliveFailed;
}

// Handles both renewals and the end of the lease. A renewal gives the fence a new start time, the
// one at which the request was sent. A failure tells the fence at once, then ends a leader, or
// sends a standby back to JoinAgain through the lapse flag and the campaign's give-up.
void QuarnelElection::OnKeepAlive(const coord::LeaseKeepAliveResult& result) {
  bool leader;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (result.id != lease_.id) return;  // a lease this standby gave up
    if (result.error.Ok()) {
      if (fence_ != nullptr) fence_->LeaseValidFrom(result.sent, result.ttl);
      QN_LOG(trace) << "SUCCEEDED to extends quarnel lease term";
      return;
    }
    if (fence_ != nullptr) fence_->LeaseLost();
    leader = is_leader_;
    if (!leader) lease_lapsed_ = true;
  }
  // A campaign on a lease that is gone queues nothing (on shutdown, the
  // election's end ends it).
  if (!leader && !quitting_.load()) GiveUpCampaign();
  if (quitting_.load()) {
    // A lease that QuarnelLeaderQuit closed ends in order: an info line, no error.
    QN_LOG(info) << "quarnel lease " << result.id << " ended on shutdown: code="
                 << result.error.Code() << ", msg=" << result.error.Message();
    return;
  }
  // The revoke made by the fence's end is expected to finish the lease with this code. Another
  // code is still logged below, but does not start a second end.
  if (fence_ending_.load() && result.error.Code() == error::COORD_ERR_LEASE_CLOSED_USER_REVOKE) {
    QN_LOG(info) << "quarnel lease " << result.id << " ended by its revoke.";
    return;
  }
  if (!leader) {
    QN_LOG(warning) << "quarnel lease " << result.id << " lapsed while " << name_
                    << " is a standby: code=" << result.error.Code()
                    << ", msg=" << result.error.Message()
                    << "; it joins the election again with a new lease once the store answers.";
    return;
  }
  QN_LOG(error) << "FAILED to extends quarnel lease term. Error: code=" << result.error.Code()
                << ", msg=" << result.error.Message();
  QN_LOG(error) << "FAILED to renew quarnel lease.";
  // The fence's end, when under way, revokes and ends by itself.
  if (!fence_ending_.load()) EndProcess("lease keep-alive failed");
}

// Starts at most one fence end. The exchange comes last in the condition, so fence_ending_ is set
// only when no other end is seen under way, and a second refusal finds it already set.
void QuarnelElection::OnFenceRefused() {
  // An end under way (the lease lost, another leader, a shutdown) needs none.
  if (ended_itself_.load() || quitting_.load() || fence_ending_.exchange(true)) return;
  QN_LOG(error) << "quarnel's fence refused work: its lease's deadline passed before a renewal "
                   "came; it leads no more.";
  // The revoke waits for the store, so it gets its own thread and does not hold up whoever ran the
  // hook. Revoking first lets a standby win without waiting out the ttl; the callbacks it sets off
  // see fence_ending_ and leave the ending to this thread.
  fence_end_ = std::thread([this] {
    LeaderRevokeLease();
    EndProcess("its fence refused work");
  });
}

void QuarnelElection::EndProcess(const char* why) {
  // Set before the callback, so that a fence refusal arriving during the end does not start a
  // second one.
  ended_itself_.store(true);
  QN_LOG(info) << "quarnel ends itself: " << why;
  Logger::Flush();
  if (on_fatal_) on_fatal_(why);
}

void QuarnelElection::RaiseSigterm(const char* /*why*/) {
  // Once: both fatal events may come (a lost lease is also seen as another
  // leader), and a second SIGTERM would cut short the end the first began.
  static std::atomic<bool> raised{false};
  if (!raised.exchange(true)) ::kill(::getpid(), SIGTERM);
}

int QuarnelElection::LeaderCampaign() {
  // Shared with the continuation below, which may answer after this method has given up and
  // returned.
  auto waiting = std::make_shared<CampaignWait>();
  {
    // Put in place before the lapse is checked, so a later lapse finds it and wakes the wait. In
    // the reverse order, a lapse between the two steps would go unnoticed by this campaign.
    std::lock_guard<std::mutex> lock(campaign_mutex_);
    campaign_wait_ = waiting;
  }
  // A lapse that came before the wait was in place gives it up here.
  if (lease_lapsed()) waiting->GiveUp();
  election_->Campaign(campaign_value_).Then([waiting](coord::future::Future<coord::CampaignResult> done) {
    waiting->Set(Await(std::move(done)));
  });
  const std::optional<coord::CampaignResult> answered = waiting->Wait();
  {
    std::lock_guard<std::mutex> lock(campaign_mutex_);
    campaign_wait_.reset();
  }
  if (!answered) {
    // The campaign goes on at the store until its election is dropped.
    QN_LOG(warning) << "quarnel " << name_ << " gives its campaign on lease " << lease_id()
                    << " up: the lease is gone.";
    return kCampaignFailed;
  }
  const coord::CampaignResult& result = *answered;
  // Kept for later steps: its revision guards the version's transaction, the fence receives it,
  // and the resignation names it.
  leader_key_ = result.leader;
  if (!result.error.Ok()) return kCampaignFailed;
  QN_LOG(info) << "quarnel leader election SUCCEEDED. " << "Campaign ret leader key:"
               << result.leader.key << ", Campaign ret leader lease:" << result.leader.lease
               << ", Campaign ret leader name:" << result.leader.name
               << ", Campaign ret leader rev:" << result.leader.rev;
  return 0;
}

int QuarnelElection::LeaderResign() {
  QN_LOG(info) << "quarnel " << name_ << " resigns the leadership......";
  if (election_ == nullptr) return kResignFailed;
  const coord::ResignResult result = Await(election_->Resign(leader_key_));
  if (!result.error.Ok()) {
    QN_LOG(error) << "quarnel leader resignation FAILED:" << result.error.Message();
    return kResignFailed;
  }
  QN_LOG(info) << "quarnel leader resignation SUCCEEDED.";
  return 0;
}

int QuarnelElection::LeaderCloseLease() {
  QN_LOG(info) << "quarnel " << name_ << " closes the lease......";
  if (client_ == nullptr) return kCloseLeaseFailed;
  const coord::Error error = client_->CloseLease();
  if (!error.Ok()) {
    QN_LOG(error) << "quarnel failed to close the lease " << error.Code();
    return kCloseLeaseFailed;
  }
  QN_LOG(debug) << "quarnel closed the lease SUCCESSFULLY.";
  return 0;
}

void QuarnelElection::LeaderRevokeLease() {
  const int64_t id = lease_id();
  QN_LOG(info) << "quarnel " << name_ << " revokes its lease " << id << "......";
  if (client_ == nullptr || id == 0) return;
  const coord::Error error = RevokeWithinBound(id);
  if (!error.Ok()) {
    QN_LOG(error) << "quarnel failed to revoke its lease: " << FailureText(error);
    return;
  }
  QN_LOG(info) << "quarnel revoked its lease.";
}

coord::Error QuarnelElection::RevokeWithinBound(int64_t id) {
  const coord::ScopedCallDeadline bounded(coord::CallBounds::Clock::now() + kRevokeWait);
  return Await(client_->Revoke(id)).error;
}

std::string QuarnelElection::GenerateWwn() {
  unsigned char bytes[16];
  size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop fills
  // the rest. Another error throws, so no WWN is made from unfilled bytes.
  while (filled < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(n);
  }
  // For example 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF; the other 122 bits stay
  // random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // dashes fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

void QuarnelElection::GenWWN() { wwn_ = GenerateWwn(); }

// When no record exists, wwn_ first holds this instance's own offer and is then overwritten by the
// value read back, so instances that start together end with the same WWN. The check comes last
// and covers a value found as well as one just created.
bool QuarnelElection::LoadWwnFromDB() {
  return ReadOrCreate(*client_, kWwnKey, "WWN",
                      [this] {
                        GenWWN();
                        return SaveWwnToDB();
                      },
                      &wwn_) &&
         WwnAsWritten(wwn_, &record_fault_);
}

bool QuarnelElection::SaveWwnToDB() {
  const coord::TxnResult result = CreateIfAbsent(*client_, kWwnKey, wwn_);
  // Whether the put took place is not looked at: if another instance's record got there first,
  // ReadOrCreate reads that one back.
  if (!result.error.Ok()) {
    QN_LOG(error) << "FAILED to save quarnel WWN to DB, " << FailureText(result.error);
    return false;
  }
  return true;
}

bool QuarnelElection::LoadVersionFromDB() {
  std::string text;
  if (!ReadOrCreate(*client_, kVersionKey, "version", [this] { return SaveVersionToDB(); },
                    &text)) {
    return false;
  }
  // A refused text leaves version_ as it was and its error line in record_fault_.
  return DecodeLeadershipVersion(text, &version_, &record_fault_);
}

bool QuarnelElection::SaveVersionToDB() {
  const coord::TxnResult result = CreateIfAbsent(*client_, kVersionKey, std::to_string(version_));
  if (!result.error.Ok()) {
    QN_LOG(error) << "FAILED to save quarnel version to DB, " << FailureText(result.error);
    return false;
  }
  return true;
}

// Adds 1 to the stored version, and only while the store still holds the key won in the campaign.
// Example: the record reads 7 at modification revision 40, so 8 is written if that revision is
// still 40. If another writer made it 8 first, the next attempt reads 8 and writes 9. The flag
// key_gone points to is set only when the won key no longer holds; other failures leave it false.
bool QuarnelElection::BumpVersionInDB(bool* key_gone) {
  *key_gone = false;
  const coord::Cmp won = coord::Cmp::Compare(coord::Cmp::CreateRevision(Bytes(leader_key_.key)), "=",
                                             leader_key_.rev);
  for (int attempt = 0; attempt < kVersionWriteAttempts; ++attempt) {
    const coord::RangeResult stored = Await(client_->kv()->Get(Bytes(kVersionKey)));
    if (!stored.error.Ok()) {
      QN_LOG(error) << "FAILED to save quarnel version to DB, " << FailureText(stored.error);
      return false;
    }
    // Stands when the record has been deleted: the count goes on from the value this instance last
    // knew, and the write succeeds only if the record is still absent.
    uint64_t current = version_;
    coord::Cmp unchanged;
    if (stored.kvs.empty()) {
      unchanged = coord::Cmp::Compare(coord::Cmp::CreateRevision(Bytes(kVersionKey)), "=", int64_t{0});
    } else {
      if (!DecodeLeadershipVersion(stored.kvs.front().value.string(), &current, &record_fault_)) {
        return false;
      }
      unchanged = coord::Cmp::Compare(coord::Cmp::ModRevision(Bytes(kVersionKey)), "=",
                                      stored.kvs.front().mod_revision);
    }
    const uint64_t next = current + 1;
    std::unique_ptr<coord::Txn> txn = client_->BeginTxn();
    txn->If({unchanged, won})
        .Then({coord::Op::OpPut(Bytes(kVersionKey), Bytes(std::to_string(next)))})
        .Else({coord::Op::OpGet(Bytes(leader_key_.key), {coord::OpOption::WithKeysOnly()})});
    const coord::TxnResult written = Await(txn->Commit());
    if (!written.error.Ok()) {
      QN_LOG(error) << "FAILED to save quarnel version to DB, " << FailureText(written.error);
      return false;
    }
    if (written.succeeded) {
      version_ = next;
      QN_LOG(info) << "quarnel leadership version " << version_;
      return true;
    }
    // Either condition can fail the transaction, and the else-branch tells which: if the key still
    // holds, the version record must have changed, and another attempt makes sense.
    if (!HoldsKey(written, leader_key_.rev)) {
      *key_gone = true;
      return false;
    }
  }
  QN_LOG(error) << "FAILED to save quarnel version to DB, " << kVersionKey
                << " changed under every attempt";
  return false;
}

int QuarnelElection::LeaderInquiry(coord::LeaderResult* result) {
  *result = Await(election_->Leader(election_name_));
  return ReportLeader(*result);
}

// Calls done with the leader's value, or with an empty string when there is no election yet or the
// inquiry fails. Without an election it is called at once, before this method returns. The
// continuation captures only done, so it does not depend on this object.
void QuarnelElection::InquireLeaderAsync(std::function<void(std::string leader)> done) {
  if (election_ == nullptr) {
    done(std::string());
    return;
  }
  election_->Leader(election_name_)
      .Then([done = std::move(done)](coord::future::Future<coord::LeaderResult> answered) {
        const coord::LeaderResult result = Await(std::move(answered));
        done(ReportLeader(result) == 0 ? result.kv.value.string() : std::string());
      });
}

int QuarnelElection::ReportLeader(const coord::LeaderResult& result) {
  if (!result.error.Ok()) {
    QN_LOG(error) << "FAILED to inquiry quarnel leader, Error: code=" << result.error.Code()
                  << ", error msg:" << result.error.Message();
    return kInquiryFailed;
  }
  const coord::KeyValue& kv = result.kv;
  QN_LOG(info) << "Leader key: " << kv.key.string() << "Leader value: " << kv.value.string()
               << "Leader lease: " << kv.lease << "Leader version: " << kv.version
               << "Leader create_revision: " << kv.create_revision
               << "Leader modify_version: " << kv.mod_revision;
  return 0;
}

std::string QuarnelElection::GetQuarnelLeader() {
  coord::LeaderResult result;
  if (LeaderInquiry(&result) != 0) return std::string();
  return result.kv.value.string();
}

namespace {

// One entry per master, each "fault" until a membership record says
// otherwise; `leader` is the one the role "leader" goes to.
std::vector<QuarnelMemberInfo> ConfiguredMembers(const std::vector<std::string>& masters,
                                                 const std::string& leader) {
  std::vector<QuarnelMemberInfo> configured;
  for (const std::string& master : masters) {
    configured.push_back({master, master == leader ? "leader" : "backup", "fault"});
  }
  return configured;
}

// The members with the membership records read: "normal" for each that has
// one; none at all when the read failed or found no record.
std::vector<QuarnelMemberInfo> MarkAlive(std::vector<QuarnelMemberInfo> members,
                                         const coord::RangeResult& records) {
  if (!records.error.Ok()) {
    QN_LOG(error) << "Get all quarnel failed, Error: code=" << records.error.Code()
                  << ", msg=" << records.error.Message();
    return {};
  }
  if (records.kvs.empty()) {
    QN_LOG(error) << "no normal quarnel exist!";
    return {};
  }
  // Records match masters by value, not by key. With masters a and b and one record holding b, a
  // stays "fault" and b becomes "normal"; a record that names no configured master changes
  // nothing.
  for (const auto& record : records.kvs) {
    const std::string alive = record.value.string();
    for (auto& member : members) {
      if (member.name == alive) member.state = "normal";
    }
  }
  return members;
}

}  // namespace

// Appends to members on success, keeping what the caller had there, but clears it whole when the
// records cannot be read or none is found. With store_unread set, the configured list is given
// without a store call, so each added state stays "fault".
void QuarnelElection::GetQuarnelMember(std::vector<QuarnelMemberInfo>& members,
                                       bool store_unread) {
  std::vector<QuarnelMemberInfo> configured = ConfiguredMembers(masters_, campaign_value_);
  if (store_unread) {
    members.insert(members.end(), configured.begin(), configured.end());
    return;
  }
  if (client_ == nullptr) {  // before Init: nothing to read the records with
    QN_LOG(error) << "Get all quarnel failed: no coordination client yet";
    members.clear();
    return;
  }
  const coord::RangeResult records =
      Await(client_->kv()->Get(Bytes(kMemberPrefix), {coord::OpOption::WithPrefix()}));
  std::vector<QuarnelMemberInfo> listed = MarkAlive(std::move(configured), records);
  if (listed.empty()) {
    members.clear();
    return;
  }
  members.insert(members.end(), listed.begin(), listed.end());
}

// Gives done the list, or an empty one when the read fails or finds no record. done runs before
// this method returns when no store read is made. Otherwise the list, built beforehand, is moved
// into the continuation, which uses no members of this object; being mutable lets it move the list
// out again.
void QuarnelElection::InquireMembersAsync(
    bool store_unread, std::function<void(std::vector<QuarnelMemberInfo>)> done) {
  std::vector<QuarnelMemberInfo> configured = ConfiguredMembers(masters_, campaign_value_);
  if (store_unread) return done(std::move(configured));
  if (client_ == nullptr) {
    QN_LOG(error) << "Get all quarnel failed: no coordination client yet";
    return done({});
  }
  client_->kv()
      ->Get(Bytes(kMemberPrefix), {coord::OpOption::WithPrefix()})
      .Then([configured = std::move(configured), done = std::move(done)](
                coord::future::Future<coord::RangeResult> answered) mutable {
        done(MarkAlive(std::move(configured), Await(std::move(answered))));
      });
}

}  // namespace dovex::orvo::store::qn
