/*
 * Turns a server address and options into a channel, and each stub call into one client call. The
 * string forms of Init narrow down to the EndPoint form, which checks the options, looks up the
 * server's shared state and marks the channel ready. CallMethod needs that mark: it merges the
 * controller's settings with the channel's and hands the result to ClientCall::Start, which does
 * the actual work.
 */
#include "rpc/channel.h"

#include <cstring>

#include "rpc/controller.h"
#include "rpc/detail/client_call.h"
#include "rpc/detail/log.h"
#include "rpc/errors.h"

namespace dovex::orvo::rpc {

namespace {

struct ConnectionTypeName {
  ConnectionType type;
  const char* name;
};

constexpr ConnectionTypeName kConnectionTypeNames[] = {
    {CONNECTION_TYPE_SINGLE, "single"},
    {CONNECTION_TYPE_POOLED, "pooled"},
    {CONNECTION_TYPE_SHORT, "short"},
};

}  // namespace

// Starts from UNKNOWN instead of the member's default of SINGLE, so a null or unmatched name stays
// UNKNOWN and Init refuses it. The comparison is case-sensitive: "Pooled" does not match.
AdaptiveConnectionType::AdaptiveConnectionType(const char* name) : type_(CONNECTION_TYPE_UNKNOWN) {
  for (const auto& entry : kConnectionTypeNames) {
    if (name != nullptr && std::strcmp(name, entry.name) == 0) type_ = entry.type;
  }
}

const char* AdaptiveConnectionType::name() const {
  for (const auto& entry : kConnectionTypeNames) {
    if (entry.type == type_) return entry.name;
  }
  return "unknown";
}

Channel::Channel() = default;
Channel::~Channel() = default;

int Channel::Init(const char* server_addr_and_port, const ChannelOptions* options) {
  EndPoint server;
  if (server_addr_and_port == nullptr || !ResolveEndPoint(server_addr_and_port, &server)) {
    RPC_LOG(error) << "Channel::Init: bad server address '"
                   << (server_addr_and_port ? server_addr_and_port : "") << "'";
    return -1;
  }
  return Init(server, options);
}

int Channel::Init(const char* server_addr_and_port, const char* load_balancer_name,
                  const ChannelOptions* options) {
  if (load_balancer_name != nullptr && load_balancer_name[0] != '\0') {
    RPC_LOG(error) << "Channel::Init: load balancing is not supported ('" << load_balancer_name << "')";
    return -1;
  }
  return Init(server_addr_and_port, options);
}

int Channel::Init(const EndPoint& server, const ChannelOptions* options) {
  ChannelOptions opts = options != nullptr ? *options : ChannelOptions();
  if (static_cast<ConnectionType>(opts.connection_type) == CONNECTION_TYPE_UNKNOWN) {
    RPC_LOG(error) << "Channel::Init: unknown connection type";
    return -1;
  }
  if (server.port <= 0) {
    RPC_LOG(error) << "Channel::Init: bad server port " << server.port;
    return -1;
  }
  // Members are written only after every check has passed, so a refused Init leaves an earlier
  // successful setup in place.
  server_ = server;
  options_ = opts;
  state_ = detail::GetServerState(server, opts.connection_group, opts.max_answer_body_size);
  initialized_ = true;
  return 0;
}

void Channel::CallMethod(const google::protobuf::MethodDescriptor* method,
                         google::protobuf::RpcController* controller,
                         const google::protobuf::Message* request, google::protobuf::Message* response,
                         google::protobuf::Closure* done) {
  auto* cntl = dynamic_cast<Controller*>(controller);
  // A null controller also ends up here, since dynamic_cast of null gives null; it has nowhere to
  // record the error, but `done` still runs, on the calling thread before CallMethod returns.
  if (cntl == nullptr || !initialized_) {
    if (controller != nullptr) {
      controller->SetFailed(cntl == nullptr ? "the controller is not an rpc::Controller"
                                            : "the channel is not initialized");
    }
    if (done != nullptr) done->Run();
    return;
  }
  // The settings hold their own copy of what the call needs, which lets the channel be destroyed
  // while the call is in flight.
  detail::CallSettings settings;
  settings.server = server_;
  settings.state = state_;
  switch (static_cast<ConnectionType>(options_.connection_type)) {
    case CONNECTION_TYPE_POOLED:
      settings.kind = detail::ClientConnection::Kind::kPooled;
      break;
    case CONNECTION_TYPE_SHORT:
      settings.kind = detail::ClientConnection::Kind::kShort;
      break;
    default:
      settings.kind = detail::ClientConnection::Kind::kSingle;
      break;
  }
  settings.connect_timeout_ms = options_.connect_timeout_ms;
  // A value set on the controller wins over the channel's: with the default options, a controller
  // set to 2000 gives 2000 ms, an unset one 500 ms.
  settings.timeout_ms = cntl->timeout_ms() != Controller::kUnset ? cntl->timeout_ms() : options_.timeout_ms;
  settings.max_retry = cntl->max_retry() != Controller::kUnset ? cntl->max_retry() : options_.max_retry;
  // A negative count means no retries: -1 becomes 0, leaving the first attempt alone.
  if (settings.max_retry < 0) settings.max_retry = 0;
  detail::ClientCall::Start(settings, method, cntl, request, response, done);
}

}  // namespace dovex::orvo::rpc
