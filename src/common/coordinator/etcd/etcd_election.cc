// The election object's frame (completion thread, executor, destruction) and
// its writes: Campaign, Proclaim and Resign.
#include "common/coordinator/etcd/etcd_election.h"

#include <cinttypes>
#include <chrono>
#include <cstdio>

#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/etcd/unary_call.h"
#include "common/executor.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {

// Carries out the writes of one election as asynchronous gRPC calls and settles a promise with
// each outcome. A write builds its request, wraps it with its callbacks in a UnaryCall and hands
// it to StartUnaryCall; the completion thread passes handlers to the executor, where an answer
// either settles the promise or returns a pause before another attempt. A campaign goes further:
// its key is read back while it waits, and a win counts only once a read confirms it. Registered
// campaigns stay in trigger_funcs_ until they finish, so that destruction can settle those left
// over; stop_ is what the handlers check before they start anything new.
constexpr auto kCampaignTimeout = std::chrono::seconds(3);
// A campaign waits in etcd until it leads, so an attempt that runs out of time is the normal
// course for a candidate behind another; this pause separates it from the next attempt.
constexpr auto kCampaignPause = std::chrono::milliseconds(500);
// How often a waiting campaign reads its key back, and how long one read may
// take.
constexpr auto kKeyCheckPeriod = std::chrono::milliseconds(1000);
// Serves in ReadCampaignKey both as the timeout of an attempt and as the bound of the whole read.
constexpr auto kKeyReadTimeout = std::chrono::seconds(1);
// The answer of an attempt cut because its key was not in the store.
constexpr char kCampaignKeyGoneText[] = "the campaign's key is not in the store";
constexpr size_t kElectionTableSlots = 16;

// Goes by the message, not the code, and only picks the log level in OnCampaignDone: the retry is
// the same either way.
bool IsDeadlineExceeded(const Error& error) { return util::EqualsIgnoreCase(error.Message(), "Deadline Exceeded"); }

}  // namespace

// One campaign across its attempts: the caller's promise stays the same.
struct EtcdElection::CampaignState {
  // Kept because a win that fails its check makes SendCampaign build a new request.
  std::string value;
  // 0 until the first attempt is about to leave, then that attempt's call id for good. If the
  // first attempt has id 7 and a retry id 9, the entry in trigger_funcs_ stays under 7.
  uint64_t trigger_func_key = 0;
  future::Promise<CampaignResult> promise;
};

EtcdElection::EtcdElection(std::shared_ptr<EtcdMembers> members, std::shared_ptr<AuthToken> token,
                           std::string election_name, int64_t lease_id)
    : auth_token_(std::move(token)),
      election_name_(std::move(election_name)),
      lease_id_(lease_id),
      call_window_(std::make_shared<AsyncCallWindow>(std::move(members))),
      observes_(kElectionTableSlots),
      trigger_funcs_(kElectionTableSlots) {
  executor_ = common::NewDynamicExecutor(2, 4);
  const int status = executor_->Start();
  ORVO_ASSERT(0 == status);
  COORD_LOG(info) << "election_name:" << election_name_ << ",lease_id:" << lease_id_ << ",this:" << this;
  // Comes last because the loop uses call_window_ and executor_ as soon as it runs.
  completion_thread_ = std::thread([this] { AsyncCompletionRPC(); });
}

EtcdElection::~EtcdElection() {
  // Set before anything is cancelled, so that a handler woken by the cancellation already sees the
  // stop and does not try again.
  const bool was_stopped = stop_.exchange(true);
  COORD_LOG(info) << "stop:" << !was_stopped << ",this:" << this;
  {
    // Taking the gate exclusively waits out everyone who holds it shared; whoever reads open_
    // under it afterwards finds it false.
    std::unique_lock<std::shared_mutex> gate(gate_);
    open_ = false;
  }
  // Every stream and call ends at once; their handlers see the stop and
  // start nothing new.
  std::vector<std::shared_ptr<ElectionObserve>> observations;
  {
    // The copies keep each observation alive and let the cancelling happen after the table is
    // unlocked, so a handler that needs the table is not held up by it.
    auto table = observes_.lock_table();
    for (auto& entry : table) observations.push_back(entry.second);
  }
  for (auto& obs : observations) obs->context.TryCancel();
  call_window_->CancelAll();
  call_window_->Close();
  // The completion thread feeds the executor, so it has to end first; once both joins return, no
  // handler that captured this object is left running on them.
  completion_thread_.join();
  executor_->Join();
  // Campaigns whose last attempt could not be sent.
  std::vector<std::shared_ptr<CampaignState>> campaigns;
  {
    // Copied out first because FinishCampaign erases from this same table and would block on the
    // lock held here.
    auto table = trigger_funcs_.lock_table();
    for (auto& entry : table) campaigns.push_back(entry.second);
  }
  for (auto& state : campaigns) FinishCampaign(state, election::ShuttingDown<CampaignResult>());
}

void EtcdElection::AsyncCompletionRPC() {
  // The executor gets a copy of the task, so the original is still there to run when DoExecute
  // returns false.
  call_window_->RunCompletionLoop("election", [this](std::function<void()> task) {
    // The executor stops only after this thread has ended; run it here if it
    // ever refuses.
    if (!executor_->DoExecute(__FILE__, __LINE__, std::function<void()>(task))) task();
  });
}

// Fills in what the calls of an election share; the caller adds the handlers and, where it wants
// them, the bounds. Request and response are shared pointers because the call outlives the method
// that starts it.
UnaryCall EtcdElection::ElectionCall(const char* method, std::shared_ptr<const google::protobuf::Message> request,
                                     std::shared_ptr<google::protobuf::Message> response,
                                     std::chrono::system_clock::duration timeout) {
  UnaryCall call;
  call.method = method;
  call.request = std::move(request);
  call.response = std::move(response);
  call.timeout = timeout;
  // This and the next callback hold a bare pointer to the election, which is why the destructor
  // must end all calls before the members go.
  call.issue = [this](const std::function<void()>& start) { return Issue(start); };
  call.closing = [this] { return stop_.load(); };
  return call;
}

// Sends a request whose outcome is final after the retries RetryAfter allows. The hook answered
// sees the outcome of each answered attempt, also of one about to be repeated, while the promise
// is settled only when no attempt follows.
template <typename Result, typename Response>
future::Future<Result> EtcdElection::SendUnary(const char* method,
                                               std::shared_ptr<const google::protobuf::Message> request,
                                               std::function<void(const UnaryAttempt&)> before_send,
                                               std::function<void(const Result&, const UnaryAttempt&)> answered) {
  auto promise = std::make_shared<future::Promise<Result>>();
  auto result = promise->GetFuture();
  auto response = std::make_shared<Response>();
  UnaryCall call = ElectionCall(method, std::move(request), response, kUnaryCallTimeout);
  call.bounds = BoundsOfNewCall(kWholeCallTimeout);
  call.unsent = [promise](const Error& error, const UnaryAttempt& attempt) {
    COORD_LOG(error) << "auto token failed: call id=" << attempt.call_id;
    promise->SetResult(FailedWith<Result>(error));
  };
  call.before_send = [before_send](const UnaryAttempt& attempt) {
    before_send(attempt);
    return true;
  };
  call.refused = [promise](const UnaryAttempt&) { promise->SetResult(election::ShuttingDown<Result>()); };
  call.answer = [this, promise, response, answered](const grpc::Status& status, const UnaryAttempt& attempt,
                                                    bool may_retry) -> NextAttempt {
    Result outcome = util::FromEtcd(status, *response);
    answered(outcome, attempt);
    // The condition tests whether there is a pause, not its length: a pause of 0 ms still means
    // another attempt, and the promise stays open.
    if (NextAttempt retry = RetryAfter(outcome.error, attempt, may_retry, *auth_token_)) return retry;
    promise->SetResult(std::move(outcome));
    return std::nullopt;
  };
  StartUnaryCall(call_window_, auth_token_, std::move(call));
  return result;
}

// The template's body is visible only in this file and nothing here sends a Leader request, so
// without this instantiation a caller elsewhere would not link.
template future::Future<LeaderResult> EtcdElection::SendUnary<LeaderResult, v3electionpb::LeaderResponse>(
    const char*, std::shared_ptr<const google::protobuf::Message>, std::function<void(const UnaryAttempt&)>,
    std::function<void(const LeaderResult&, const UnaryAttempt&)>);

// ---- Campaign

future::Future<CampaignResult> EtcdElection::Campaign(const std::string& value) {
  auto state = std::make_shared<CampaignState>();
  state->value = value;
  auto result = state->promise.GetFuture();
  SendCampaign(state);
  return result;
}

// Starts a campaign, and starts it again after a win that VerifyWin could not confirm. Repeats
// after a failed attempt do not come through here: they stay within the same UnaryCall, through
// the pause OnCampaignDone returns.
void EtcdElection::SendCampaign(const std::shared_ptr<CampaignState>& state) {
  auto request = std::make_shared<v3electionpb::CampaignRequest>();
  request->set_name(election_name_);
  request->set_lease(lease_id_);
  request->set_value(state->value);
  auto response = std::make_shared<v3electionpb::CampaignResponse>();
  UnaryCall call = ElectionCall("/v3electionpb.Election/Campaign", request, response, kCampaignTimeout);
  call.unsent = [this, state](const Error& error, const UnaryAttempt& attempt) {
    // Key 0 means that no attempt got as far as before_send, so there is no table entry to remove;
    // otherwise FinishCampaign removes it as well.
    if (state->trigger_func_key == 0) {
      COORD_LOG(error) << "auth token failed: call id=" << attempt.call_id;
      state->promise.SetResult(FailedWith<CampaignResult>(error));
      return;
    }
    COORD_LOG(error) << "auth token failed: retry call id=" << attempt.call_id;
    FinishCampaign(state, FailedWith<CampaignResult>(error));
  };
  call.before_send = [this, state](const UnaryAttempt& attempt) {
    // The first attempt registers the campaign under its call id. An id of 0 would read as not
    // registered, and a repeated id would fail the assertion.
    if (state->trigger_func_key == 0) {
      COORD_LOG(info) << "Campaign request: call_id=" << attempt.call_id << " lease_id=" << lease_id_;
      state->trigger_func_key = attempt.call_id;
      const bool new_func_inserted = trigger_funcs_.insert(attempt.call_id, state);
      ORVO_ASSERT(new_func_inserted);
      return true;
    }
    // Looked up only to assert that the campaign is still open: a finished one must not send
    // again.
    std::shared_ptr<CampaignState> registered;
    const bool ret_find = trigger_funcs_.find(state->trigger_func_key, registered);
    ORVO_ASSERT(ret_find);
    COORD_LOG(debug) << "Campaign retry call_id=" << attempt.call_id << " trigger_func_key=" << state->trigger_func_key;
    return true;
  };
  // Each attempt gets a watch of its own, which stops by itself when that attempt ends.
  call.after_send = [this, state](const UnaryAttempt& attempt) { WatchCampaignKey(state, attempt); };
  call.refused = [this, state](const UnaryAttempt&) {
    FinishCampaign(state, election::ShuttingDown<CampaignResult>());
  };
  call.answer = [this, state, response](const grpc::Status& status, const UnaryAttempt& attempt,
                                        bool may_retry) -> NextAttempt {
    // Tells an attempt cut by WatchCampaignKey from one that ended by a timeout or an answer.
    const bool key_gone = attempt.wait->cut_by() == AttemptWait::Cutter::kOperation;
    return OnCampaignDone(state, status, *response, key_gone, may_retry);
  };
  StartUnaryCall(call_window_, auth_token_, std::move(call));
}

// Decides what follows an attempt; the order of the tests matters. Success comes first, even
// during a stop, then the end of retries, then the one error that a repeat cannot cure. What
// remains is sent again, at once when the key was gone and after kCampaignPause otherwise.
NextAttempt EtcdElection::OnCampaignDone(const std::shared_ptr<CampaignState>& state, const grpc::Status& status,
                                         const v3electionpb::CampaignResponse& response, bool key_gone,
                                         bool may_retry) {
  CampaignResult result = util::FromEtcd(status, response);
  const uint64_t key = state->trigger_func_key;
  if (result.error.Ok()) {
    // The empty return ends this call, not the campaign: VerifyWin settles the promise or
    // campaigns again.
    VerifyWin(state, std::move(result));
    return std::nullopt;
  }
  if (!may_retry) {
    // The caller is told of a shutdown here, whatever error the last attempt brought.
    FinishCampaign(state, election::ShuttingDown<CampaignResult>());
    return std::nullopt;
  }
  if (util::IsLeaseNotFoundError(result.error)) {
    // Sending it again cannot help: the caller needs a new lease.
    COORD_LOG(error) << "Campaign failed: err=" << result.error << " trigger_func_key=" << key
                     << " election_name=" << election_name_ << " lease_id=" << lease_id_;
    FinishCampaign(state, FailedWith<CampaignResult>(result.error));
    return std::nullopt;
  }
  if (key_gone) {
    COORD_LOG(warning) << "Campaign key " << CampaignKey() << " is not in the store while its campaign waits: "
                       << "campaign again, trigger_func_key=" << key << " lease_id=" << lease_id_;
    // No pause: without its key the campaign has no place among the candidates, and waiting would
    // only delay getting one.
    return std::chrono::milliseconds(0);
  }
  // Makes the next attempt wait for a new login instead of carrying the refused token again.
  if (util::IsAuthTokenError(result.error)) auth_token_->Reset();
  if (IsDeadlineExceeded(result.error)) {
    COORD_LOG(debug) << "Campaign failed: err=" << result.error << " campaign retry trigger_func_key=" << key
                     << " election_name=" << election_name_ << " lease_id=" << lease_id_;
  } else {
    COORD_LOG(warning) << "Campaign failed, error code:" << result.error.Code()
                       << ",error msg:" << result.error.Message() << ",campaign retry trigger_func_key:" << key
                       << ",election_name:" << election_name_ << ",lease_id:" << lease_id_;
  }
  // The pause is a timer on the completion queue: no executor thread waits.
  return kCampaignPause;
}

// Confirms a win against the store, since the key may have gone with its lease by the time the
// answer is handled. The creation revision must match too: if the win names revision 120 and the
// key was deleted and created again at 135, the win is void. A read that got no answer also counts
// as unconfirmed.
void EtcdElection::VerifyWin(const std::shared_ptr<CampaignState>& state, CampaignResult won) {
  ReadCampaignKey([this, state, won = std::move(won)](const KeyRead& read) mutable {
    const uint64_t key = state->trigger_func_key;
    if (read.held && read.create_revision == won.leader.rev) {
      const bool ret_erase = trigger_funcs_.erase(key);
      ORVO_ASSERT(ret_erase);
      COORD_LOG(info) << "Campaign success: trigger_func_key=\"" << key << "\"";
      state->promise.SetResult(std::move(won));
      return;
    }
    // A read refused because of the stop also arrives here, as an empty KeyRead.
    if (stop_) return FinishCampaign(state, election::ShuttingDown<CampaignResult>());
    COORD_LOG(warning) << "Campaign won with key " << won.leader.key << " at revision " << won.leader.rev
                       << ", which the store does not hold " << (read.answered ? "now" : "as far as it told")
                       << ": campaign again, trigger_func_key=" << key << " lease_id=" << lease_id_;
    // The inner callback runs later and so captures by value. If Issue turns the timer down, that
    // callback never runs, and the promise has to be settled below.
    const bool paused = Issue([&] {
      call_window_->RunAfter(kCampaignPause, [this, state] {
        // The stop may have come during the pause.
        if (stop_) return FinishCampaign(state, election::ShuttingDown<CampaignResult>());
        SendCampaign(state);
      });
    });
    if (!paused) FinishCampaign(state, election::ShuttingDown<CampaignResult>());
  });
}

// Builds the key etcd itself gives a candidate: the election name, a slash and the lease in
// lower-case hex without leading zeros, so lease 255 in election "a" gives "a/ff". Any difference
// would make a held key look missing.
std::string CampaignKey(const std::string& election, int64_t lease) {
  // Room for the 16 hex digits of a 64-bit value and the closing zero.
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%" PRIx64, static_cast<uint64_t>(lease));
  return election + "/" + hex;
}

// Reads the key once, without retries, and reports through done in every case. Callers must tell
// three results apart: the key is held, etcd answered but it is not held, or nothing was learned.
void EtcdElection::ReadCampaignKey(std::function<void(const KeyRead&)> done) {
  auto request = std::make_shared<etcdserverpb::RangeRequest>();
  request->set_key(CampaignKey());
  auto response = std::make_shared<etcdserverpb::RangeResponse>();
  UnaryCall call = ElectionCall("/etcdserverpb.KV/Range", request, response, kKeyReadTimeout);
  call.bounds = BoundsOfNewCall(kKeyReadTimeout);
  call.unsent = [done](const Error&, const UnaryAttempt&) { done(KeyRead()); };
  call.refused = [done](const UnaryAttempt&) { done(KeyRead()); };
  call.answer = [this, response, done](const grpc::Status& status, const UnaryAttempt&, bool) -> NextAttempt {
    KeyRead read;
    read.answered = status.ok();
    // A key of the right name under another lease does not count as this campaign's.
    if (read.answered && response->kvs_size() == 1 && response->kvs(0).lease() == lease_id_) {
      read.held = true;
      read.create_revision = response->kvs(0).create_revision();
    }
    done(read);
    return std::nullopt;
  };
  StartUnaryCall(call_window_, auth_token_, std::move(call));
}

// A chain of timer, read and next timer that lasts as long as the attempt: one sent at 0 s is
// checked at about 1 s and 2 s, and runs out at 3 s. The result of Issue can be ignored, since no
// promise depends on the watch.
void EtcdElection::WatchCampaignKey(const std::shared_ptr<CampaignState>& state, const UnaryAttempt& attempt) {
  Issue([&] {
    call_window_->RunAfter(kKeyCheckPeriod, [this, state, attempt] {
      if (attempt.wait->ended() || stop_) return;
      ReadCampaignKey([this, state, attempt](const KeyRead& read) {
        // Checked again because the attempt may have ended while the read was under way.
        if (attempt.wait->ended() || stop_) return;
        // A failed read proves nothing about the key, so only an answer without it cuts the
        // attempt.
        if (!read.answered || read.held) return WatchCampaignKey(state, attempt);
        attempt.wait->Cut(grpc::Status(grpc::StatusCode::ABORTED, kCampaignKeyGoneText), AttemptWait::Cutter::kOperation);
      });
    });
  });
}

// Ends a campaign without a win. Erasing does nothing when the campaign was never registered, so
// this also suits a first attempt that was refused.
void EtcdElection::FinishCampaign(const std::shared_ptr<CampaignState>& state, CampaignResult result) {
  trigger_funcs_.erase(state->trigger_func_key);
  state->promise.SetResult(std::move(result));
}

// ---- Proclaim and Resign

future::Future<ProclaimResult> EtcdElection::Proclaim(const LeaderKey& leader, const std::string& value) {
  auto request = std::make_shared<v3electionpb::ProclaimRequest>();
  util::ToEtcd(leader, request->mutable_leader());
  request->set_value(value);
  return SendUnary<ProclaimResult, v3electionpb::ProclaimResponse>(
      "/v3electionpb.Election/Proclaim", request,
      [](const UnaryAttempt& attempt) { COORD_LOG(info) << "call_id=" << attempt.call_id; },
      [](const ProclaimResult& proclaimed, const UnaryAttempt&) {
        // Only the log depends on this; whether another attempt goes out is decided in SendUnary.
        if (util::IsWorthRetry(proclaimed.error)) {
          COORD_LOG(warning) << "Proclaim retry.";
        } else if (proclaimed.error.Ok()) {
          COORD_LOG(info) << "Proclaim success.";
        } else {
          COORD_LOG(warning) << "Proclaim err=" << proclaimed.error;
        }
      });
}

future::Future<ResignResult> EtcdElection::Resign(const LeaderKey& leader) {
  auto request = std::make_shared<v3electionpb::ResignRequest>();
  util::ToEtcd(leader, request->mutable_leader());
  return SendUnary<ResignResult, v3electionpb::ResignResponse>(
      "/v3electionpb.Election/Resign", request,
      [leader](const UnaryAttempt& attempt) {
        // The leader is captured by copy, as this may run after Resign has returned and the
        // caller's key is gone.
        COORD_LOG(info) << "call_id=" << attempt.call_id << ", name=" << leader.name << ", key=" << leader.key
                        << ", lease=" << leader.lease;
      },
      [](const ResignResult& resigned, const UnaryAttempt&) {
        // Other outcomes are not logged here; the caller finds them in the result.
        if (util::IsWorthRetry(resigned.error)) COORD_LOG(warning) << "Resign retry.";
      });
}

}  // namespace dovex::orvo::common::coordinator::etcd
