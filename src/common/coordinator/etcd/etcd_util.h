// The one place where the coordination API meets etcd's v3 messages: request
// builders, result converters and the retry classification.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/coordinator/election.h"
#include "common/coordinator/error.h"
#include "common/coordinator/lease.h"
#include "common/coordinator/lock.h"
#include "common/coordinator/op.h"
#include "common/coordinator/result.h"
#include "common/coordinator/watcher.h"
#include "etcdserverpb/rpc.pb.h"
#include "mvccpb/kv.pb.h"
#include "v3electionpb/v3election.pb.h"
#include "v3lockpb/v3lock.pb.h"

namespace dovex::orvo::common::coordinator::etcd::util {

// ---- Requests. Bytes cross unchanged; an operation of the wrong kind leaves
// the message untouched.
void OpToPutRequest(const Op& op, etcdserverpb::PutRequest* req);
void OpToRangeRequest(const Op& op, etcdserverpb::RangeRequest* req);
void OpToDeleteRangeRequest(const Op& op, etcdserverpb::DeleteRangeRequest* req);
// Appends the operation's compares and its then and else operations.
void OpToTxnRequest(const Op& op, etcdserverpb::TxnRequest* req);
// Sets the one request matching the operation's kind; a watch sets none.
void OpToRequestOp(const Op& op, etcdserverpb::RequestOp* req);
void OpToWatchCreateRequest(const Op& op, etcdserverpb::WatchRequest* req, int64_t watch_id);
void CmpToCompare(const Cmp& cmp, etcdserverpb::Compare* compare);

etcdserverpb::PutRequest ToPutRequest(const Op& op);
etcdserverpb::RangeRequest ToRangeRequest(const Op& op);
etcdserverpb::DeleteRangeRequest ToDeleteRangeRequest(const Op& op);
etcdserverpb::TxnRequest ToTxnRequest(const Op& op);
etcdserverpb::WatchRequest ToWatchCreateRequest(const Op& op, int64_t watch_id);
etcdserverpb::WatchRequest ToWatchCancelRequest(int64_t watch_id);

// Library enumerations to etcd's: values inside etcd's range pass unchanged,
// anything else becomes 0.
etcdserverpb::RangeRequest::SortTarget ToEtcd(SortOption::Target target);
etcdserverpb::RangeRequest::SortOrder ToEtcd(SortOption::Order order);
etcdserverpb::Compare::CompareResult ToEtcd(Cmp::Result result);
etcdserverpb::Compare::CompareTarget ToEtcd(Cmp::Target target);

// ---- Results. A failed status gives its code and message (and one error
// line, at most one a minute for the store's "database space exceeded"); a
// successful one the response's fields.
Error FromGRPC(const grpc::Status& status);
PutResult FromEtcd(const grpc::Status& status, const etcdserverpb::PutResponse& resp);
RangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::RangeResponse& resp);
DeleteRangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::DeleteRangeResponse& resp);
TxnResult FromEtcd(const grpc::Status& status, const etcdserverpb::TxnResponse& resp);
OpResult FromEtcd(const grpc::Status& status, const etcdserverpb::ResponseOp& resp);
CompactResult FromEtcd(const grpc::Status& status, const etcdserverpb::CompactionResponse& resp);
WatchResult FromEtcd(const grpc::Status& status, const etcdserverpb::WatchResponse& resp);
KeyValue FromEtcd(const mvccpb::KeyValue& kv);
Event FromEtcd(const mvccpb::Event& event);
LeaseGrantResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseGrantResponse& resp);
LeaseRevokeResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseRevokeResponse& resp);
LeaseTimeToLiveResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseTimeToLiveResponse& resp);
LeaseLeasesResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseLeasesResponse& resp);
// DEADLINE_EXCEEDED, or etcd's own "context deadline exceeded" (the lock was
// not granted within its ttl) gives 11906
// "The lock was not obtained within the ttl time, please try again.".
LockResult FromEtcd(const grpc::Status& status, const v3lockpb::LockResponse& resp);
UnlockResult FromEtcd(const grpc::Status& status, const v3lockpb::UnlockResponse& resp);
// A failed campaign gives its status's code and message without a log line; a
// won one logs "Campaign success,header revision:" with the leader key.
CampaignResult FromEtcd(const grpc::Status& status, const v3electionpb::CampaignResponse& resp);
ProclaimResult FromEtcd(const grpc::Status& status, const v3electionpb::ProclaimResponse& resp);
ResignResult FromEtcd(const grpc::Status& status, const v3electionpb::ResignResponse& resp);
LeaderResult FromEtcd(const grpc::Status& status, const v3electionpb::LeaderResponse& resp);
LeaderKey FromEtcd(const v3electionpb::LeaderKey& key);
void ToEtcd(const LeaderKey& key, v3electionpb::LeaderKey* out);

// ---- Retry classification, by text over the whole message, ignoring case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// One of "Connection timed out", "Connection reset by peer", "etcdserver:
// request timed out", "keepalive watchdog timeout".
bool IsConnectionError(std::string_view message);
bool IsAuthTokenError(std::string_view message);
bool IsAuthTokenError(const Error& error);
// A failed call worth sending again: a connection error (by text, or gRPC's
// own UNAVAILABLE status, which is how this gRPC release reports a refused or
// broken connection) or an invalid token.
bool IsWorthRetry(const Error& error);
// etcd's answer for a lease it does not know ("etcdserver: requested lease not
// found"): sending the same request again cannot succeed.
bool IsLeaseNotFoundError(const Error& error);

// Logs in with user and password, waiting at most `timeout`; on success
// *token receives the token, which is never logged.
Error RenewToken(const std::shared_ptr<grpc::Channel>& channel, const std::string& user,
                 const std::string& password, std::chrono::milliseconds timeout, std::string* token);

}  // namespace dovex::orvo::common::coordinator::etcd::util
