// The election object's frame (completion thread, executor, destruction) and
// its writes: Campaign, Proclaim and Resign.
#include "common/coordinator/etcd/etcd_election.h"

#include <chrono>

#include "common/coordinator/etcd/etcd_util.h"
#include "common/executor.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {

constexpr auto kCampaignTimeout = std::chrono::seconds(3);
constexpr auto kCampaignPause = std::chrono::milliseconds(500);
constexpr size_t kTableSlots = 16;

using ProclaimHolder = AsyncResponse<v3electionpb::ProclaimResponse, ProclaimResult>;
using ResignHolder = AsyncResponse<v3electionpb::ResignResponse, ResignResult>;

bool IsDeadlineExceeded(const Error& error) { return util::EqualsIgnoreCase(error.Message(), "Deadline Exceeded"); }

}  // namespace

// One campaign across its attempts: the caller's promise stays the same.
struct EtcdElection::CampaignState {
  std::string value;
  uint64_t trigger_func_key = 0;
  future::Promise<CampaignResult> promise;
};

EtcdElection::EtcdElection(std::unique_ptr<v3electionpb::Election::Stub> stub, std::shared_ptr<AuthToken> token,
                           std::string election_name, int64_t lease_id)
    : auth_token_(std::move(token)),
      election_name_(std::move(election_name)),
      lease_id_(lease_id),
      call_window_(std::make_shared<ElectionWindow>(std::move(stub))),
      observes_(kTableSlots),
      trigger_funcs_(kTableSlots) {
  executor_ = common::NewDynamicExecutor(2, 4);
  const int status = executor_->Start();
  ORVO_ASSERT(0 == status);
  COORD_LOG(info) << "election_name:" << election_name_ << ",lease_id:" << lease_id_ << ",this:" << this;
  completion_thread_ = std::thread([this] { AsyncCompletionRPC(); });
}

EtcdElection::~EtcdElection() {
  const bool was_stopped = stop_.exchange(true);
  COORD_LOG(info) << "stop:" << !was_stopped << ",this:" << this;
  {
    std::unique_lock<std::shared_mutex> gate(gate_);
    open_ = false;
  }
  // Every stream and call ends at once; their handlers see the stop and
  // start nothing new.
  std::vector<std::shared_ptr<ElectionObserve>> observations;
  {
    auto table = observes_.lock_table();
    for (auto& entry : table) observations.push_back(entry.second);
  }
  for (auto& obs : observations) obs->context.TryCancel();
  call_window_->CancelAll();
  call_window_->Close();
  completion_thread_.join();
  executor_->Join();
  // Campaigns whose last attempt could not be sent.
  std::vector<std::shared_ptr<CampaignState>> campaigns;
  {
    auto table = trigger_funcs_.lock_table();
    for (auto& entry : table) campaigns.push_back(entry.second);
  }
  for (auto& state : campaigns) FinishCampaign(state, election::ShuttingDown<CampaignResult>());
}

void EtcdElection::AsyncCompletionRPC() {
  RunCompletionLoop(call_window_.get(), "election", [this](auto task) {
    // The executor stops only after this thread has ended; run it here if it
    // ever refuses.
    if (!executor_->DoExecute(__FILE__, __LINE__, std::function<void()>(task))) task();
  });
}

// ---- Campaign

future::Future<CampaignResult> EtcdElection::Campaign(const std::string& value) {
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  future::Future<CampaignResult> failed;
  if (!AddTokenToContext<CampaignResult>(auth_token_, &call->context, &failed)) {
    COORD_LOG(error) << "auth token failed: call id=" << call_id;
    call_window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(info) << "Campaign request: call_id=" << call_id << " lease_id=" << lease_id_;
  auto state = std::make_shared<CampaignState>();
  state->value = value;
  state->trigger_func_key = call_id;
  auto result = state->promise.GetFuture();
  const bool new_func_inserted = trigger_funcs_.insert(call_id, state);
  ORVO_ASSERT(new_func_inserted);
  SendCampaign(state, call_id, call);
  return result;
}

void EtcdElection::SendCampaign(const std::shared_ptr<CampaignState>& state, uint64_t call_id,
                                const std::shared_ptr<AsyncCall>& call) {
  struct Attempt {
    std::unique_ptr<grpc::ClientAsyncResponseReader<v3electionpb::CampaignResponse>> reader;
    grpc::Status status;
    v3electionpb::CampaignResponse response;
  };
  auto attempt = std::make_shared<Attempt>();
  call->callback = [this, state, attempt] { OnCampaignDone(state, attempt->status, attempt->response); };
  v3electionpb::CampaignRequest req;
  req.set_name(election_name_);
  req.set_lease(lease_id_);
  req.set_value(state->value);
  call->context.set_deadline(std::chrono::system_clock::now() + kCampaignTimeout);
  const bool sent = Issue([&] {
    attempt->reader = call_window_->stub()->AsyncCampaign(&call->context, req, call_window_->cq());
    attempt->reader->Finish(&attempt->response, &attempt->status, CallTag(call_id));
  });
  if (!sent) {
    call_window_->EraseCall(call_id);
    FinishCampaign(state, election::ShuttingDown<CampaignResult>());
  }
}

void EtcdElection::OnCampaignDone(const std::shared_ptr<CampaignState>& state, const grpc::Status& status,
                                  const v3electionpb::CampaignResponse& response) {
  CampaignResult result = util::FromEtcd(status, response);
  const uint64_t key = state->trigger_func_key;
  if (result.error.Ok()) {
    const bool ret_erase = trigger_funcs_.erase(key);
    ORVO_ASSERT(ret_erase);
    COORD_LOG(info) << "Campaign success: trigger_func_key=\"" << key << "\"";
    state->promise.SetResult(std::move(result));
    return;
  }
  if (stop_) {
    FinishCampaign(state, election::ShuttingDown<CampaignResult>());
    return;
  }
  if (util::IsLeaseNotFoundError(result.error)) {
    // Sending it again cannot help: the caller needs a new lease.
    COORD_LOG(error) << "Campaign failed: err=" << result.error << " trigger_func_key=" << key
                     << " election_name=" << election_name_ << " lease_id=" << lease_id_;
    FinishCampaign(state, FailedWith<CampaignResult>(result.error));
    return;
  }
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
  const bool scheduled =
      Issue([&] { call_window_->RunAfter(kCampaignPause, [this, state] { ResendCampaign(state); }); });
  if (!scheduled) FinishCampaign(state, election::ShuttingDown<CampaignResult>());
}

void EtcdElection::ResendCampaign(const std::shared_ptr<CampaignState>& state) {
  if (stop_) {
    FinishCampaign(state, election::ShuttingDown<CampaignResult>());
    return;
  }
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  Error err = AddTokenToContextRetry<3>(auth_token_, &call->context);
  if (err.HasError()) {
    COORD_LOG(error) << "auth token failed: retry call id=" << call_id;
    call_window_->EraseCall(call_id);
    FinishCampaign(state, FailedWith<CampaignResult>(err));
    return;
  }
  std::shared_ptr<CampaignState> registered;
  const bool ret_find = trigger_funcs_.find(state->trigger_func_key, registered);
  ORVO_ASSERT(ret_find);
  COORD_LOG(debug) << "Campaign retry call_id=" << call_id << " trigger_func_key=" << state->trigger_func_key;
  SendCampaign(state, call_id, call);
}

void EtcdElection::FinishCampaign(const std::shared_ptr<CampaignState>& state, CampaignResult result) {
  trigger_funcs_.erase(state->trigger_func_key);
  state->promise.SetResult(std::move(result));
}

// ---- Proclaim and Resign

future::Future<ProclaimResult> EtcdElection::Proclaim(const LeaderKey& leader, const std::string& value) {
  return ProclaimAttempt(leader, value, 0);
}

future::Future<ProclaimResult> EtcdElection::ProclaimAttempt(const LeaderKey& leader, const std::string& value,
                                                             int attempt) {
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  future::Future<ProclaimResult> failed;
  if (!AddTokenToContext<ProclaimResult>(auth_token_, &call->context, &failed)) {
    call_window_->EraseCall(call_id);
    COORD_LOG(error) << "auto token failed: call id=" << call_id;
    return failed;
  }
  COORD_LOG(info) << "call_id=" << call_id;
  v3electionpb::ProclaimRequest req;
  util::ToEtcd(leader, req.mutable_leader());
  req.set_value(value);
  auto holder = std::make_shared<ProclaimHolder>();
  call->callback = [this, holder, leader, value, attempt] {
    ProclaimResult result = util::FromEtcd(holder->status, holder->response);
    if (!util::IsWorthRetry(result.error)) {
      if (result.error.Ok()) {
        COORD_LOG(info) << "Proclaim success.";
      } else {
        COORD_LOG(warning) << "Proclaim err=" << result.error;
      }
      holder->promise.SetResult(std::move(result));
      return;
    }
    COORD_LOG(warning) << "Proclaim retry.";
    if (util::IsAuthTokenError(result.error)) auth_token_->Reset();
    Retry(attempt, holder, result,
          [this, leader, value, attempt] { return ProclaimAttempt(leader, value, attempt + 1); });
  };
  call->context.set_deadline(UnaryCallDeadline());
  const bool sent = Issue([&] {
    holder->reader = call_window_->stub()->AsyncProclaim(&call->context, req, call_window_->cq());
    holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  });
  if (!sent) {
    call_window_->EraseCall(call_id);
    return future::MakeReadyFuture(election::ShuttingDown<ProclaimResult>());
  }
  return holder->promise.GetFuture();
}

future::Future<ResignResult> EtcdElection::Resign(const LeaderKey& leader) { return ResignAttempt(leader, 0); }

future::Future<ResignResult> EtcdElection::ResignAttempt(const LeaderKey& leader, int attempt) {
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  future::Future<ResignResult> failed;
  if (!AddTokenToContext<ResignResult>(auth_token_, &call->context, &failed)) {
    call_window_->EraseCall(call_id);
    COORD_LOG(error) << "auto token failed: call id=" << call_id;
    return failed;
  }
  COORD_LOG(info) << "call_id=" << call_id << ", name=" << leader.name << ", key=" << leader.key
                  << ", lease=" << leader.lease;
  v3electionpb::ResignRequest req;
  util::ToEtcd(leader, req.mutable_leader());
  auto holder = std::make_shared<ResignHolder>();
  call->callback = [this, holder, leader, attempt] {
    ResignResult result = util::FromEtcd(holder->status, holder->response);
    if (!util::IsWorthRetry(result.error)) {
      holder->promise.SetResult(std::move(result));
      return;
    }
    COORD_LOG(warning) << "Resign retry.";
    if (util::IsAuthTokenError(result.error)) auth_token_->Reset();
    Retry(attempt, holder, result, [this, leader, attempt] { return ResignAttempt(leader, attempt + 1); });
  };
  call->context.set_deadline(UnaryCallDeadline());
  const bool sent = Issue([&] {
    holder->reader = call_window_->stub()->AsyncResign(&call->context, req, call_window_->cq());
    holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  });
  if (!sent) {
    call_window_->EraseCall(call_id);
    return future::MakeReadyFuture(election::ShuttingDown<ResignResult>());
  }
  return holder->promise.GetFuture();
}

}  // namespace dovex::orvo::common::coordinator::etcd
