#include "common/coordinator/etcd/etcd_client.h"

#include <arpa/inet.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <random>
#include <thread>
#include <vector>

#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_kv.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/etcd_lock.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/etcd/etcd_watch.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {

constexpr char kRootUser[] = "root";
// How long one connection attempt to a member may take: a member that answers
// 700 ms late, the slowest the master is built for, connects well within it.
constexpr std::chrono::milliseconds kConnectAttempt{5000};
constexpr int kEnableAuthAttempts = 3;

// Every service but the lease keep-alive stream retries UNAVAILABLE and
// UNAUTHENTICATED answers inside gRPC.
constexpr char kServiceConfig[] = R"({
  "methodConfig": [{
    "name": [
      {"service": "etcdserverpb.KV"},
      {"service": "etcdserverpb.Watch"},
      {"service": "etcdserverpb.Lease", "method": "LeaseGrant"},
      {"service": "etcdserverpb.Lease", "method": "LeaseRevoke"},
      {"service": "etcdserverpb.Lease", "method": "LeaseLeases"},
      {"service": "etcdserverpb.Lease", "method": "LeaseTimeToLive"},
      {"service": "etcdserverpb.Auth"},
      {"service": "v3electionpb.Election"},
      {"service": "v3lockpb.Lock"}
    ],
    "retryPolicy": {
      "maxAttempts": 3,
      "initialBackoff": "1s",
      "maxBackoff": "3s",
      "backoffMultiplier": 1,
      "retryableStatusCodes": ["UNAVAILABLE", "UNAUTHENTICATED"]
    }
  }]
})";

// A failure of the authentication set-up that may pass: a timeout of etcd, of
// the call or of the connection, or the connection not (yet) being there.
bool IsTransientAuthFailure(const Error& err) {
  return util::EqualsIgnoreCase(err.Message(), "etcdserver: request timed out") ||
         util::EqualsIgnoreCase(err.Message(), "keepalive watchdog timeout") ||
         err.Code() == grpc::StatusCode::UNAVAILABLE || err.Code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsIpv4Item(const std::string& item) {
  const std::string host = item.substr(0, item.find(':'));
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// With authentication on, a first login: etcd's refusal of it ends the
// set-up (false, with *failure for an operator), since no call could go out.
// A login that found no member to answer it does not: the calls wait for
// their own.
bool FirstLogin(AuthToken& token, const std::string& user, std::string* failure) {
  if (!token.auth_enabled()) return true;
  std::string value;
  const Error error = token.Get(AuthToken::Clock::now() + AuthToken::kLoginTries * AuthToken::kLoginTimeout, &value);
  if (!AuthToken::IsRefusal(error)) return true;
  const std::string refusal = "etcd refused the login of user \"" + user + "\" (etcd's words: " + error.Message() +
                              "); check coordinator_auth_pass, coordinator_auth_pass_mask, coordinator_auth_aes_key "
                              "and coordinator_auth_aes_iv in the configuration";
  COORD_LOG(error) << refusal;
  if (failure != nullptr) *failure = refusal;
  return false;
}

}  // namespace

bool shuffle_etcd_uri(const std::string& uri, std::string* out) {
  std::string prefix;
  std::vector<std::string> items;
  for (const std::string& item : Split(uri, ',')) {
    const std::vector<std::string> parts = Split(item, ':');
    if (parts.size() == 3) {
      prefix = parts[0];
      items.push_back(parts[1] + ":" + parts[2]);
    } else if (parts.size() == 2) {
      items.push_back(parts[0] + ":" + parts[1]);
    } else {
      COORD_LOG(warning) << "uri format cannot be shuffled. uri:" << uri;
      return false;
    }
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seed = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::minstd_rand0 generator(seed);  // 16807, modulus 2^31-1; a zero seed becomes 1
  std::shuffle(items.begin(), items.end(), generator);
  // gRPC's default resolver takes one host only: several addresses need the
  // "ipv4:" scheme.
  if (prefix.empty() && items.size() > 1 && std::all_of(items.begin(), items.end(), IsIpv4Item)) {
    prefix = "ipv4";
  }
  std::string target = prefix.empty() ? "" : prefix + ":";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) target += ",";
    target += items[i];
  }
  *out = std::move(target);
  return true;
}

EtcdClient::EtcdClient(std::shared_ptr<EtcdMembers> members, std::shared_ptr<AuthToken> auth_token)
    : members_(std::move(members)), auth_token_(std::move(auth_token)) {
  kv_ = std::make_unique<EtcdKV>(members_, auth_token_);
  watcher_ = std::make_unique<EtcdWatcher>(members_, auth_token_);
  lease_ = std::make_unique<EtcdLease>(members_, auth_token_);
  lock_ = std::make_unique<EtcdLock>(members_, auth_token_, this);
}

EtcdClient::~EtcdClient() {
  auth_token_.reset();
  members_.reset();
}

std::shared_ptr<Election> EtcdClient::NewElection(const std::string& name, int64_t lease_id) {
  return std::make_shared<EtcdElection>(members_, auth_token_, name, lease_id);
}

std::shared_ptr<EtcdClient> NewClient(const ClientConf& conf, std::string* failure) {
  grpc::ChannelArguments args;
  // etcd takes a message of its request limit and 512 KiB of gRPC framing
  // beside it; a larger one fails here with the same meaning. Answers are not
  // limited: one read returns every record under a prefix.
  constexpr int64_t kFramingBytes = 512 * 1024;
  const int64_t send_limit =
      conf.max_request_bytes > 0 ? conf.max_request_bytes + kFramingBytes : INT_MAX;
  args.SetMaxSendMessageSize(static_cast<int>(std::min<int64_t>(send_limit, INT_MAX)));
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetInt("grpc.keepalive_time_ms", 3000);
  args.SetInt("grpc.keepalive_timeout_ms", 1000);
  args.SetInt("grpc.keepalive_permit_without_calls", 0);
  // Connection attempts follow one another 100 to 200 ms apart. gRPC reads
  // its "minimum reconnect back-off" as the least time one attempt may take,
  // which at 100 ms no member 150 ms away or more ever meets (the attempt
  // waits for the member's HTTP/2 settings): an attempt gets kConnectAttempt.
  args.SetInt("grpc.max_reconnect_backoff_ms", 200);
  args.SetInt("grpc.min_reconnect_backoff_ms", static_cast<int>(kConnectAttempt.count()));
  args.SetInt("grpc.initial_reconnect_backoff_ms", 100);
  if (!conf.load_balancer.empty()) {
    COORD_LOG(info) << "load_balancer:" << conf.load_balancer;
    args.SetLoadBalancingPolicyName(conf.load_balancer);
  }
  args.SetServiceConfigJSON(kServiceConfig);

  const int auth_flag = conf.enable_auth ? 1 : 0;
  COORD_LOG(info) << "url=" << conf.endpoints << " enable auth=" << auth_flag;
  std::string target;
  if (!shuffle_etcd_uri(conf.endpoints, &target)) {
    COORD_LOG(error) << "url format error. url=" << conf.endpoints << " enable auth=" << auth_flag;
    return nullptr;
  }
  COORD_LOG(info) << "after shuffle. url=" << target << " enable auth=" << auth_flag;
  // A channel of its own to each member, so that a call that one member
  // leaves unanswered can go to another (etcd_members.h).
  auto members = std::make_shared<EtcdMembers>(MemberTargets(target), args);
  for (size_t i = 0; i < members->size(); ++i) {
    if (!members->channel(i)) {
      COORD_LOG(error) << "grpc create channel error. url=" << members->target(i) << " enable auth=" << auth_flag;
      return nullptr;
    }
  }

  AuthToken::Options options;
  options.enable_auth = conf.enable_auth;
  options.ttl = conf.auth_token_ttl;
  options.user = kRootUser;
  options.pass = conf.auth_pass;
  options.pass_mask = conf.auth_pass_mask;
  options.aes_key = conf.auth_aes_key;
  options.aes_iv = conf.auth_aes_iv;
  auto token = std::make_shared<AuthToken>(members, options);

  for (int count = 0; count < kEnableAuthAttempts; ++count) {
    if (count > 0) std::this_thread::sleep_for(RetryBackoff(count + 4));
    COORD_LOG(info) << "start enable auth";
    const size_t member = members->Current().index;
    Error err = token->EnableAuth();
    if (err.Ok()) return FirstLogin(*token, kRootUser, failure) ? std::make_shared<EtcdClient>(members, token) : nullptr;
    if (!IsTransientAuthFailure(err)) {
      COORD_LOG(error) << "enable auth error, errcode:" << err.Code() << " errmsg:" << err.Message()
                       << " count:" << count;
      return nullptr;
    }
    COORD_LOG(warning) << "retry enable auth, errcode:" << err.Code() << " errmsg:" << err.Message()
                       << " count:" << count;
    members->Failed(member, std::string("failed the authentication set-up (") + err.Message() + ")");
  }
  return nullptr;
}

}  // namespace dovex::orvo::common::coordinator::etcd
