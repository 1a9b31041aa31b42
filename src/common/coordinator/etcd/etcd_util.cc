/*
 * Translates between the coordination API and etcd's protobuf messages, and sorts failed calls
 * into those worth repeating and those that are not. Request builders copy an Op or Cmp field by
 * field; OpToTxnRequest and OpToRequestOp call each other, so nested transactions come out whole.
 * Result converters look at the gRPC status first: a failure fills the error and leaves the
 * payload at its defaults, a success copies the response. The classifiers compare whole message
 * texts, which is why FromGRPC carries etcd's text over unchanged. RenewToken is the one function
 * here that makes a call itself, and it blocks.
 */
#include "common/coordinator/etcd/etcd_util.h"

#include <grpcpp/client_context.h>

#include <array>
#include <chrono>
#include <cctype>

#include "common/error_code.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd::util {

namespace {

// Shared start of the converters that report a revision. False means the error is set and the
// caller must leave the payload alone; true means the revision is set, to 0 when the response has
// no header. FromGRPC also writes the log line, so call this once per answer.
template <typename Result, typename Response>
bool Begin(const grpc::Status& status, const Response& resp, Result* result) {
  if (!status.ok()) {
    result->error = FromGRPC(status);
    return false;
  }
  result->revision = resp.has_header() ? resp.header().revision() : 0;
  return true;
}

}  // namespace

// ---- Requests

void OpToPutRequest(const Op& op, etcdserverpb::PutRequest* req) {
  // Through OpToRequestOp this check always passes; it matters to direct callers such as
  // ToPutRequest.
  if (!op.IsPut()) return;
  req->set_key(op.Key().string());
  req->set_value(op.Value().string());
  // Lease id 0 means no lease to etcd.
  req->set_lease(op.Lease());
  req->set_prev_kv(op.IsPrevKV());
  // With either ignore flag etcd keeps what the key already has, so the put fails if the key does
  // not exist.
  req->set_ignore_value(op.IsIgnoreValue());
  req->set_ignore_lease(op.IsIgnoreLease());
}

void OpToRangeRequest(const Op& op, etcdserverpb::RangeRequest* req) {
  if (!op.IsGet()) return;
  req->set_key(op.Key().string());
  // Without a range end etcd reads the one key. The end itself is excluded: all keys starting with
  // "a/" are the range from "a/" to "a0", since '0' follows '/'.
  req->set_range_end(op.Range().string());
  // For the limit, the revision and the four revision bounds below, 0 means no restriction; a read
  // at revision 0 sees the newest data.
  req->set_limit(op.Limit());
  req->set_revision(op.Rev());
  // A serializable read is answered from the asked member's own data, which may lag behind the
  // cluster.
  req->set_serializable(op.IsSerializable());
  req->set_keys_only(op.IsKeysOnly());
  req->set_count_only(op.IsCountOnly());
  req->set_min_mod_revision(op.MinModRev());
  req->set_max_mod_revision(op.MaxModRev());
  req->set_min_create_revision(op.MinCreateRev());
  req->set_max_create_revision(op.MaxCreateRev());
  // Without a valid sort option both fields keep their protobuf defaults, NONE and KEY. The casts
  // pick the matching ToEtcd overload, whose range check then applies.
  if (op.IsSortOptionValid()) {
    req->set_sort_order(ToEtcd(static_cast<SortOption::Order>(op.SortOrder())));
    req->set_sort_target(ToEtcd(static_cast<SortOption::Target>(op.SortTarget())));
  }
}

void OpToDeleteRangeRequest(const Op& op, etcdserverpb::DeleteRangeRequest* req) {
  req->set_key(op.Key().string());
  req->set_range_end(op.Range().string());
  req->set_prev_kv(op.IsPrevKV());
}

// Nothing is cleared first, so a request that already holds entries keeps them. Order is kept too:
// etcd answers the operations of the branch it ran in request order, so response i belongs to
// operation i.
void OpToTxnRequest(const Op& op, etcdserverpb::TxnRequest* req) {
  for (const auto& cmp : op.Cmps()) CmpToCompare(cmp, req->add_compare());
  for (const auto& then_op : op.ThenOps()) OpToRequestOp(then_op, req->add_success());
  for (const auto& else_op : op.ElseOps()) OpToRequestOp(else_op, req->add_failure());
}

// Each mutable_ accessor selects its member of the request's oneof, even if the builder then
// writes no field. A kTxn operation recurses through OpToTxnRequest, as deep as the transactions
// are nested.
void OpToRequestOp(const Op& op, etcdserverpb::RequestOp* req) {
  switch (op.Type()) {
    case Op::kGet: OpToRangeRequest(op, req->mutable_request_range()); break;
    case Op::kPut: OpToPutRequest(op, req->mutable_request_put()); break;
    case Op::kDelete: OpToDeleteRangeRequest(op, req->mutable_request_delete_range()); break;
    case Op::kTxn: OpToTxnRequest(op, req->mutable_request_txn()); break;
    default: break;
  }
}

void OpToWatchCreateRequest(const Op& op, etcdserverpb::WatchRequest* req, int64_t watch_id) {
  // Must come before mutable_create_request, since that accessor alone would already turn the
  // message into a create.
  if (!op.IsWatch()) return;
  auto* create = req->mutable_create_request();
  create->set_key(op.Key().string());
  create->set_range_end(op.Range().string());
  // Start revision 0 watches from now on; a positive one replays history from that revision,
  // inclusive.
  create->set_start_revision(op.Rev());
  create->set_progress_notify(op.IsWithProgressNotify());
  // The filters name what is left out: NOPUT drops puts, NODELETE drops deletes, and with both no
  // event is left.
  if (op.IsWithFilterPut()) create->add_filters(etcdserverpb::WatchCreateRequest::NOPUT);
  if (op.IsWithFilterDelete()) create->add_filters(etcdserverpb::WatchCreateRequest::NODELETE);
  create->set_prev_kv(op.IsPrevKV());
  // The id is chosen by the caller, not by etcd, so a watch can keep its id when it is created
  // again on another stream.
  create->set_watch_id(watch_id);
  // With fragments etcd may split one large answer into several; the WatchResponse converter turns
  // each into a result of its own and does not join them.
  create->set_fragment(op.IsWithFragment());
}

void CmpToCompare(const Cmp& cmp, etcdserverpb::Compare* compare) {
  compare->set_result(ToEtcd(static_cast<Cmp::Result>(cmp.get_result())));
  compare->set_target(ToEtcd(static_cast<Cmp::Target>(cmp.get_target())));
  compare->set_key(cmp.Key().string());
  compare->set_range_end(cmp.End().string());
  // The operand is a oneof, so the member set here has to be the one the target names: VALUE
  // compares bytes, the other four compare the number in Item().
  switch (cmp.get_target()) {
    case Cmp::VERSION: compare->set_version(cmp.Item()); break;
    case Cmp::CREATE: compare->set_create_revision(cmp.Item()); break;
    case Cmp::MOD: compare->set_mod_revision(cmp.Item()); break;
    case Cmp::VALUE: compare->set_value(cmp.Value().string()); break;
    case Cmp::LEASE: compare->set_lease(cmp.Item()); break;
    default: break;
  }
}

// An Op that is not a put gives an empty request, not an error, so the caller has to pass the
// right kind.
etcdserverpb::PutRequest ToPutRequest(const Op& op) {
  etcdserverpb::PutRequest req;
  OpToPutRequest(op, &req);
  return req;
}

etcdserverpb::RangeRequest ToRangeRequest(const Op& op) {
  etcdserverpb::RangeRequest req;
  OpToRangeRequest(op, &req);
  return req;
}

etcdserverpb::DeleteRangeRequest ToDeleteRangeRequest(const Op& op) {
  etcdserverpb::DeleteRangeRequest req;
  OpToDeleteRangeRequest(op, &req);
  return req;
}

etcdserverpb::TxnRequest ToTxnRequest(const Op& op) {
  etcdserverpb::TxnRequest req;
  OpToTxnRequest(op, &req);
  return req;
}

etcdserverpb::WatchRequest ToWatchCreateRequest(const Op& op, int64_t watch_id) {
  etcdserverpb::WatchRequest req;
  OpToWatchCreateRequest(op, &req, watch_id);
  return req;
}

// Cancelling needs the id alone, the same one the create request carried.
etcdserverpb::WatchRequest ToWatchCancelRequest(int64_t watch_id) {
  etcdserverpb::WatchRequest req;
  req.mutable_cancel_request()->set_watch_id(watch_id);
  return req;
}

// The cast is right only while SortOption::Target numbers its values as etcd does (KEY 0, VERSION
// 1, CREATE 2, MOD 3, VALUE 4). So 3 passes as MOD, while 7 or -1 becomes KEY.
etcdserverpb::RangeRequest::SortTarget ToEtcd(SortOption::Target target) {
  return target >= 1 && target <= 4 ? static_cast<etcdserverpb::RangeRequest::SortTarget>(target)
                                    : etcdserverpb::RangeRequest::KEY;
}

// Same rule with etcd's NONE 0, ASCEND 1, DESCEND 2: 2 sorts descending and 5 gives NONE.
etcdserverpb::RangeRequest::SortOrder ToEtcd(SortOption::Order order) {
  return order >= 1 && order <= 2 ? static_cast<etcdserverpb::RangeRequest::SortOrder>(order)
                                  : etcdserverpb::RangeRequest::NONE;
}

// Etcd numbers these EQUAL 0, GREATER 1, LESS 2, NOT_EQUAL 3, and Cmp::Result has to agree.
etcdserverpb::Compare::CompareResult ToEtcd(Cmp::Result result) {
  return result >= 1 && result <= 3 ? static_cast<etcdserverpb::Compare::CompareResult>(result)
                                    : etcdserverpb::Compare::EQUAL;
}

// Etcd's order here is VERSION 0, CREATE 1, MOD 2, VALUE 3, LEASE 4, which differs from the sort
// targets: 2 is MOD here but CREATE there.
etcdserverpb::Compare::CompareTarget ToEtcd(Cmp::Target target) {
  return target >= 1 && target <= 4 ? static_cast<etcdserverpb::Compare::CompareTarget>(target)
                                    : etcdserverpb::Compare::VERSION;
}

// ---- Results

Error FromGRPC(const grpc::Status& status) {
  if (IsNoSpaceError(status.error_message())) {
    // A full store refuses every write until an operator makes room: one line
    // a minute says so (the caller names the cure).
    ORVO_LOG_LIMIT(::dovex::orvo::coordinator_logger, error, 60, 1)
        << "grpc status, error code:" << status.error_code() << ", msg:" << status.error_message()
        << ", details:" << status.error_details();
  } else {
    COORD_LOG(error) << "grpc status, error code:" << status.error_code()
                     << ", msg:" << status.error_message() << ", details:" << status.error_details();
  }
  // Code and text go over as they are: IsWorthRetry compares the code with gRPC's and the text
  // with etcd's, so a prefix added here would stop retries.
  return Error(status.error_code(), status.error_message());
}

// mod_revision is the store-wide revision of the key's last change, and EtcdWatcher resumes from
// it; version counts changes to this key alone and starts again at 1 after a delete.
KeyValue FromEtcd(const mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

Event FromEtcd(const mvccpb::Event& event) {
  Event out;
  switch (event.type()) {
    case mvccpb::Event::PUT: out.type = Event::kPut; break;
    case mvccpb::Event::DELETE_: out.type = Event::kDelete; break;
    default: out.type = Event::kNone; break;
  }
  // For a delete, kv carries the key and the revision of the deletion but no value; the old value
  // is in prev_kv, if the watch asked for it.
  if (event.has_kv()) out.kv = FromEtcd(event.kv());
  if (event.has_prev_kv()) out.prev_kv = FromEtcd(event.prev_kv());
  return out;
}

PutResult FromEtcd(const grpc::Status& status, const etcdserverpb::PutResponse& resp) {
  PutResult result;
  // The previous pair is there only if the put asked for it and the key existed; otherwise prev_kv
  // keeps its default.
  if (Begin(status, resp, &result) && resp.has_prev_kv()) result.prev_kv = FromEtcd(resp.prev_kv());
  return result;
}

RangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::RangeResponse& resp) {
  RangeResult result;
  if (!Begin(status, resp, &result)) return result;
  result.kvs.reserve(static_cast<size_t>(resp.kvs_size()));
  for (const auto& kv : resp.kvs()) result.kvs.push_back(FromEtcd(kv));
  // more says that the limit cut the list short. count covers the whole range, so with 10 matching
  // keys and a limit of 3, kvs holds 3 entries and count is 10.
  result.more = resp.more();
  result.count = static_cast<int32_t>(static_cast<uint32_t>(resp.count()));
  return result;
}

DeleteRangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::DeleteRangeResponse& resp) {
  DeleteRangeResult result;
  if (!Begin(status, resp, &result)) return result;
  result.deleted = static_cast<int32_t>(static_cast<uint32_t>(resp.deleted()));
  // Filled only if the request set prev_kv; deleted is the number to rely on.
  for (const auto& kv : resp.prev_kvs()) result.prev_kvs.push_back(FromEtcd(kv));
  return result;
}

TxnResult FromEtcd(const grpc::Status& status, const etcdserverpb::TxnResponse& resp) {
  TxnResult result;
  if (!Begin(status, resp, &result)) return result;
  // False is not a failure: the compares did not hold and the else operations ran. Callers have to
  // check error first and then this flag.
  result.succeeded = resp.succeeded();
  // The status is OK at this point, so the nested converters go straight to their payload. An
  // answer of an unknown kind still adds an empty OpResult, which keeps the positions aligned with
  // the operations.
  for (const auto& op : resp.responses()) result.responses.push_back(FromEtcd(status, op));
  return result;
}

OpResult FromEtcd(const grpc::Status& status, const etcdserverpb::ResponseOp& resp) {
  switch (resp.response_case()) {
    case etcdserverpb::ResponseOp::kResponseRange:
      return OpResult(new RangeResult(FromEtcd(status, resp.response_range())));
    case etcdserverpb::ResponseOp::kResponsePut:
      return OpResult(new PutResult(FromEtcd(status, resp.response_put())));
    case etcdserverpb::ResponseOp::kResponseDeleteRange:
      return OpResult(new DeleteRangeResult(FromEtcd(status, resp.response_delete_range())));
    case etcdserverpb::ResponseOp::kResponseTxn:
      return OpResult(new TxnResult(FromEtcd(status, resp.response_txn())));
    default:
      return OpResult();
  }
}

// The header's revision is not passed on, which is why this does not go through Begin.
CompactResult FromEtcd(const grpc::Status& status, const etcdserverpb::CompactionResponse&) {
  CompactResult result;
  if (!status.ok()) result.error = FromGRPC(status);
  return result;
}

WatchResult FromEtcd(const grpc::Status& status, const etcdserverpb::WatchResponse& resp) {
  WatchResult result;
  if (!Begin(status, resp, &result)) return result;
  // Nonzero when the watch asked for a revision that etcd has already compacted away.
  result.compact_revision = resp.compact_revision();
  // A watch that etcd cancels still arrives with an OK status, so result.error is empty and
  // callers have to look at canceled and cancel_reason.
  result.canceled = resp.canceled();
  result.created = resp.created();
  result.cancel_reason = resp.cancel_reason();
  result.events.reserve(static_cast<size_t>(resp.events_size()));
  for (const auto& event : resp.events()) result.events.push_back(FromEtcd(event));
  return result;
}

LeaseGrantResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseGrantResponse& resp) {
  LeaseGrantResult result;
  if (!Begin(status, resp, &result)) return result;
  result.id = resp.id();
  // The ttl etcd granted, in seconds, which may differ from the one asked for.
  result.ttl = resp.ttl();
  return result;
}

LeaseRevokeResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseRevokeResponse& resp) {
  LeaseRevokeResult result;
  Begin(status, resp, &result);
  return result;
}

LeaseTimeToLiveResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseTimeToLiveResponse& resp) {
  LeaseTimeToLiveResult result;
  if (!Begin(status, resp, &result)) return result;
  result.id = resp.id();
  // For a lease that has expired or is unknown etcd answers OK with a ttl of -1, so an empty error
  // does not prove that the lease lives.
  result.ttl = resp.ttl();
  result.granted_ttl = resp.grantedttl();
  for (const auto& key : resp.keys()) result.keys.emplace_back(key);
  return result;
}

LeaseLeasesResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseLeasesResponse& resp) {
  LeaseLeasesResult result;
  if (!Begin(status, resp, &result)) return result;
  for (const auto& lease : resp.leases()) {
    // Etcd lists ids only; the other fields of the entry keep their defaults.
    LeaseStatus entry;
    entry.id = lease.id();
    result.leases.push_back(entry);
  }
  return result;
}

LockResult FromEtcd(const grpc::Status& status, const v3lockpb::LockResponse& resp) {
  LockResult result;
  // The call's deadline reaches etcd too, and whichever side sees it pass
  // first ends the call: the client with DEADLINE_EXCEEDED, etcd with its
  // own "context deadline exceeded" (UNKNOWN). Either way the lock was not
  // granted within its ttl.
  const bool deadline_passed =
      status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
      (status.error_code() == grpc::StatusCode::UNKNOWN &&
       status.error_message() == "context deadline exceeded");
  // Tested before the general failure branch, so that a lock held by someone else gets its own
  // error code and no error line from FromGRPC. UNKNOWN with any other text falls through to that
  // branch.
  if (deadline_passed) {
    result.error = Error(error::COORD_ERR_LOCK_DEADLINE_EXCEEDED,
                         "The lock was not obtained within the ttl time, please try again.");
    return result;
  }
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  // The lock service's header is not passed on.
  result.key = resp.key();
  return result;
}

UnlockResult FromEtcd(const grpc::Status& status, const v3lockpb::UnlockResponse&) {
  UnlockResult result;
  if (!status.ok()) result.error = FromGRPC(status);
  return result;
}

// The key from a won campaign has to survive the way out and back through ToEtcd unchanged: etcd
// identifies the leadership by it when proclaiming or resigning.
LeaderKey FromEtcd(const v3electionpb::LeaderKey& key) {
  LeaderKey out;
  out.name = key.name();
  out.key = key.key();
  out.rev = key.rev();
  out.lease = key.lease();
  return out;
}

void ToEtcd(const LeaderKey& key, v3electionpb::LeaderKey* out) {
  out->set_name(key.name);
  out->set_key(key.key);
  out->set_rev(key.rev);
  out->set_lease(key.lease);
}

CampaignResult FromEtcd(const grpc::Status& status, const v3electionpb::CampaignResponse& resp) {
  CampaignResult result;
  // A standby's campaign fails every few seconds by design (its deadline
  // passes while another instance leads): the election logs that itself, at
  // its own level, so the failure is carried without the generic error line.
  if (!status.ok()) {
    // Holds the same code and text as FromGRPC would give, so the retry classification works on it
    // as well.
    result.error = Error(status.error_code(), status.error_message());
    return result;
  }
  result.revision = resp.has_header() ? resp.header().revision() : 0;
  if (resp.has_leader()) result.leader = FromEtcd(resp.leader());
  COORD_LOG(info) << "Campaign success,header revision:" << result.revision << ",leader name:" << result.leader.name
                  << ",leader key:" << result.leader.key << ",leader rev" << result.leader.rev
                  << ",leader lease:" << result.leader.lease;
  return result;
}

ProclaimResult FromEtcd(const grpc::Status& status, const v3electionpb::ProclaimResponse& resp) {
  ProclaimResult result;
  Begin(status, resp, &result);
  return result;
}

ResignResult FromEtcd(const grpc::Status& status, const v3electionpb::ResignResponse& resp) {
  ResignResult result;
  Begin(status, resp, &result);
  return result;
}

LeaderResult FromEtcd(const grpc::Status& status, const v3electionpb::LeaderResponse& resp) {
  LeaderResult result;
  if (Begin(status, resp, &result) && resp.has_kv()) result.kv = FromEtcd(resp.kv());
  return result;
}

// ---- Classification

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::toupper is undefined for negative values, which a plain char holds for bytes above 127,
    // hence the casts.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsConnectionError(std::string_view message) {
  static constexpr std::array<std::string_view, 4> kTexts = {
      "Connection timed out", "Connection reset by peer", "etcdserver: request timed out",
      "keepalive watchdog timeout"};
  // The whole text has to match: "connection RESET by peer" counts, "Connection reset by peer (10
  // retries)" does not.
  for (auto text : kTexts) {
    if (EqualsIgnoreCase(message, text)) return true;
  }
  return false;
}

bool IsAuthTokenError(std::string_view message) {
  return EqualsIgnoreCase(message, "etcdserver: invalid auth token");
}

bool IsAuthTokenError(const Error& error) { return error.HasError() && IsAuthTokenError(error.Message()); }

bool IsWorthRetry(const Error& error) {
  if (!error.HasError()) return false;
  // UNAVAILABLE counts whatever its text says; the other cases go by text alone, whatever their
  // code. An invalid token is worth a retry only with a new token, as the old one would be refused
  // again.
  return error.Code() == grpc::StatusCode::UNAVAILABLE || IsConnectionError(error.Message()) ||
         IsAuthTokenError(error.Message());
}

bool IsLeaseNotFoundError(const Error& error) {
  return error.HasError() && EqualsIgnoreCase(error.Message(), "etcdserver: requested lease not found");
}

Error RenewToken(const std::shared_ptr<grpc::Channel>& channel, const std::string& user,
                 const std::string& password, std::chrono::milliseconds timeout, std::string* token) {
  // The cost is measured on the steady clock, so a change of the system time cannot distort it;
  // the deadline below uses the system clock.
  const auto start = std::chrono::steady_clock::now();
  auto stub = etcdserverpb::Auth::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  etcdserverpb::AuthenticateRequest req;
  req.set_name(user);
  req.set_password(password);
  etcdserverpb::AuthenticateResponse resp;
  grpc::Status status = stub->Authenticate(&context, req, &resp);
  if (!status.ok()) {
    // Built here and not with FromGRPC, so that a failed login writes one log line. *token keeps
    // its old value on this path.
    Error err(status.error_code(), status.error_message());
    COORD_LOG(error) << "auth failed: err=" << err;
    return err;
  }
  *token = resp.token();
  const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  COORD_LOG(info) << "renew auth token success, cost: " << cost.count() << "ms";
  return Error();
}

}  // namespace dovex::orvo::common::coordinator::etcd::util
