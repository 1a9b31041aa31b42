// The lease component's frame and its unary operations: Grant, Revoke,
// TimeToLive and Leases.
#include "common/coordinator/etcd/etcd_lease.h"

#include "common/coordinator/etcd/etcd_util.h"
#include "common/error_code.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {

// A lease that this component did not grant must get its first renewal
// within this time: its remaining life is unknown here.
constexpr auto kUnknownLeaseGrace = std::chrono::seconds(2);
// Initial slots of the tables; they grow as needed.
constexpr size_t kTableSlots = 64;

using GrantHolder = AsyncResponse<etcdserverpb::LeaseGrantResponse, LeaseGrantResult>;
using RevokeHolder = AsyncResponse<etcdserverpb::LeaseRevokeResponse, LeaseRevokeResult>;
using TimeToLiveHolder = AsyncResponse<etcdserverpb::LeaseTimeToLiveResponse, LeaseTimeToLiveResult>;
using LeasesHolder = AsyncResponse<etcdserverpb::LeaseLeasesResponse, LeaseLeasesResult>;

}  // namespace

EtcdLease::EtcdLease(std::unique_ptr<etcdserverpb::Lease::Stub> stub, std::shared_ptr<AuthToken> token)
    : call_window_(std::make_shared<LeaseWindow>(std::move(stub))),
      auth_token_(std::move(token)),
      keepalive_leases_(kTableSlots),
      closed_leases_(kTableSlots),
      inflight_leases_(kTableSlots),
      granted_(kTableSlots) {
  COORD_LOG(info) << "this:" << this;
  completion_thread_ = std::thread([window = call_window_.get()] { RunCompletionLoop(window, "lease"); });
  schedule_thread_ = std::thread([this] { KeepaliveSchedule(); });
  expiry_thread_ = std::thread([this] { KeepaliveCheckExpired(); });
}

EtcdLease::TimePoint EtcdLease::ExpiryAfter(TimePoint base, int64_t ttl) {
  const int64_t seconds = ttl > 2 ? ttl - 2 : std::max<int64_t>(ttl, 0);
  return base + std::chrono::seconds(seconds);
}

EtcdLease::TimePoint EtcdLease::FirstDeadline(int64_t lease_id) {
  TimePoint granted;
  if (granted_.find(lease_id, granted)) return granted;
  return Clock::now() + kUnknownLeaseGrace;
}

template <typename Result>
future::Future<Result> EtcdLease::NotPermitted(const char* operation) {
  return future::MakeReadyFuture(FailedWith<Result>(Error(1, std::string(operation) + " operation not permitted")));
}

template <typename Result, typename Holder, typename Reissue>
void EtcdLease::Retry(int attempt, std::shared_ptr<Holder> holder, Result at_hand, Reissue reissue) {
  RetryAfterBackoff(call_window_.get(), attempt, std::move(holder), std::move(at_hand),
                    [this] { return call_window_->closed(); }, std::move(reissue));
}

// ---- Grant

future::Future<LeaseGrantResult> EtcdLease::Grant(int64_t ttl_seconds) { return GrantAttempt(ttl_seconds, 0); }

future::Future<LeaseGrantResult> EtcdLease::GrantAttempt(int64_t ttl, int attempt) {
  if (is_stop_) return NotPermitted<LeaseGrantResult>("Grant");
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  future::Future<LeaseGrantResult> failed;
  if (!AddTokenToContext<LeaseGrantResult>(auth_token_, &call->context, &failed)) {
    call_window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(info) << "call_id:" << call_id << ",ttl:" << ttl;
  auto holder = std::make_shared<GrantHolder>();
  // etcd starts the lease after it has the request: counting from the send
  // never overestimates the lease's life.
  const TimePoint sent = Clock::now();
  call->callback = [this, holder, ttl, call_id, attempt, sent]() {
    LeaseGrantResult result = util::FromEtcd(holder->status, holder->response);
    if (!util::IsWorthRetry(result.error)) {
      if (result.error.Ok() && result.id != 0) granted_.insert_or_assign(result.id, ExpiryAfter(sent, result.ttl));
      COORD_LOG(info) << "call id:" << call_id << ",Grant success.";
      holder->promise.SetResult(std::move(result));
      return;
    }
    COORD_LOG(warning) << "call id:" << call_id << ",Grant retry.";
    if (util::IsAuthTokenError(result.error)) auth_token_->Reset();
    Retry(attempt, holder, result, [this, ttl, attempt] { return GrantAttempt(ttl, attempt + 1); });
  };
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  req.set_id(0);
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = call_window_->stub()->AsyncLeaseGrant(&call->context, req, call_window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  return holder->promise.GetFuture();
}

// ---- Revoke

future::Future<LeaseRevokeResult> EtcdLease::Revoke(int64_t lease_id) { return RevokeAttempt(lease_id, 0); }

future::Future<LeaseRevokeResult> EtcdLease::RevokeAttempt(int64_t lease_id, int attempt) {
  if (is_stop_) return NotPermitted<LeaseRevokeResult>("Revoke");
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  future::Future<LeaseRevokeResult> failed;
  if (!AddTokenToContext<LeaseRevokeResult>(auth_token_, &call->context, &failed)) {
    call_window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(info) << "call_id:" << call_id << ",lease:" << lease_id;
  // The keep-alive stops before the request leaves: no renewal may follow it.
  std::shared_ptr<LeaseKeepAlive> record;
  if (keepalive_leases_.erase_fn(lease_id, [&](std::shared_ptr<LeaseKeepAlive>& r) {
        record = r;
        return true;
      })) {
    closed_leases_.insert_or_assign(lease_id, record);
  }
  granted_.erase(lease_id);
  auto holder = std::make_shared<RevokeHolder>();
  call->callback = [this, lease_id, holder, call_id, attempt]() {
    std::shared_ptr<LeaseKeepAlive> closed;
    if (closed_leases_.find(lease_id, closed)) {
      LeaseKeepAliveResult end;
      end.error = Error(error::COORD_ERR_LEASE_CLOSED_USER_REVOKE, "Lease close by user revoke.");
      end.id = lease_id;
      closed->Close(end, nullptr);
    }
    LeaseRevokeResult result = util::FromEtcd(holder->status, holder->response);
    if (!util::IsWorthRetry(result.error)) {
      COORD_LOG(info) << "call_id" << call_id << ",Revoke success.";
      holder->promise.SetResult(std::move(result));
      return;
    }
    COORD_LOG(warning) << "call_id" << call_id << ",Revoke retry.";
    if (util::IsAuthTokenError(result.error)) auth_token_->Reset();
    Retry(attempt, holder, result, [this, lease_id, attempt] { return RevokeAttempt(lease_id, attempt + 1); });
  };
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(lease_id);
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = call_window_->stub()->AsyncLeaseRevoke(&call->context, req, call_window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  return holder->promise.GetFuture();
}

// ---- TimeToLive

future::Future<LeaseTimeToLiveResult> EtcdLease::TimeToLive(int64_t lease_id) {
  return TimeToLiveAttempt(lease_id, 0);
}

future::Future<LeaseTimeToLiveResult> EtcdLease::TimeToLiveAttempt(int64_t lease_id, int attempt) {
  if (is_stop_) return NotPermitted<LeaseTimeToLiveResult>("TimeToLive");
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  future::Future<LeaseTimeToLiveResult> failed;
  if (!AddTokenToContext<LeaseTimeToLiveResult>(auth_token_, &call->context, &failed)) {
    call_window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(info) << "call_id:" << call_id;
  auto holder = std::make_shared<TimeToLiveHolder>();
  call->callback = [this, holder, lease_id, call_id, attempt]() {
    LeaseTimeToLiveResult result = util::FromEtcd(holder->status, holder->response);
    if (!util::IsWorthRetry(result.error)) {
      COORD_LOG(info) << "call_id:" << call_id << "TimeToLive success.";
      holder->promise.SetResult(std::move(result));
      return;
    }
    COORD_LOG(warning) << "call_id:" << call_id << ",TimeToLive retry.";
    if (util::IsAuthTokenError(result.error)) auth_token_->Reset();
    Retry(attempt, holder, result, [this, lease_id, attempt] { return TimeToLiveAttempt(lease_id, attempt + 1); });
  };
  etcdserverpb::LeaseTimeToLiveRequest req;
  req.set_id(lease_id);
  req.set_keys(false);
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = call_window_->stub()->AsyncLeaseTimeToLive(&call->context, req, call_window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  return holder->promise.GetFuture();
}

// ---- Leases

future::Future<LeaseLeasesResult> EtcdLease::Leases() { return LeasesAttempt(0); }

future::Future<LeaseLeasesResult> EtcdLease::LeasesAttempt(int attempt) {
  if (is_stop_) return NotPermitted<LeaseLeasesResult>("Leases");
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  future::Future<LeaseLeasesResult> failed;
  if (!AddTokenToContext<LeaseLeasesResult>(auth_token_, &call->context, &failed)) {
    call_window_->EraseCall(call_id);
    return failed;
  }
  COORD_LOG(info) << "call_id:" << call_id;
  auto holder = std::make_shared<LeasesHolder>();
  call->callback = [this, holder, call_id, attempt]() {
    LeaseLeasesResult result = util::FromEtcd(holder->status, holder->response);
    if (!util::IsWorthRetry(result.error)) {
      COORD_LOG(warning) << "call_id:" << call_id << ",Leases success.";
      holder->promise.SetResult(std::move(result));
      return;
    }
    COORD_LOG(warning) << "call_id:" << call_id << ",Leases retry.";
    if (util::IsAuthTokenError(result.error)) auth_token_->Reset();
    Retry(attempt, holder, result, [this, attempt] { return LeasesAttempt(attempt + 1); });
  };
  etcdserverpb::LeaseLeasesRequest req;
  call->context.set_deadline(UnaryCallDeadline());
  holder->reader = call_window_->stub()->AsyncLeaseLeases(&call->context, req, call_window_->cq());
  holder->reader->Finish(&holder->response, &holder->status, CallTag(call_id));
  return holder->promise.GetFuture();
}

}  // namespace dovex::orvo::common::coordinator::etcd
