#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <string>

#include "rpc/endpoint.h"

namespace dovex::orvo::rpc {

namespace detail {
struct ServerState;
}

enum ConnectionType {
  CONNECTION_TYPE_UNKNOWN = 0,
  // One connection per server, shared by every channel of the process;
  // calls are multiplexed on it.
  CONNECTION_TYPE_SINGLE = 1,
  // A pool of connections per server; each call has one to itself and gives
  // it back when answered.
  CONNECTION_TYPE_POOLED = 2,
  // A new connection per call, closed when the call ends.
  CONNECTION_TYPE_SHORT = 4,
};

// A connection type given as the enum or by its name ("single", "pooled",
// "short"); any other name is CONNECTION_TYPE_UNKNOWN, refused by
// Channel::Init.
class AdaptiveConnectionType {
 public:
  AdaptiveConnectionType() = default;
  AdaptiveConnectionType(ConnectionType type) : type_(type) {}  // NOLINT: implicit by design
  AdaptiveConnectionType(const char* name);                      // NOLINT
  AdaptiveConnectionType(const std::string& name) : AdaptiveConnectionType(name.c_str()) {}  // NOLINT
  operator ConnectionType() const { return type_; }  // NOLINT
  const char* name() const;

 private:
  ConnectionType type_ = CONNECTION_TYPE_SINGLE;
};

struct ChannelOptions {
  // Time to establish a connection, in ms; -1 = no limit of its own (the
  // call's time-out still applies).
  int32_t connect_timeout_ms = 200;
  // Total time of a call including its retries, in ms; -1 = no limit.
  int32_t timeout_ms = 500;
  // Attempts after the first one, made when a connection cannot be made or
  // breaks before the answer (never after a time-out, an error answer or an
  // answer the call cannot take: one that does not parse, or above
  // max_answer_body_size).
  int max_retry = 3;
  AdaptiveConnectionType connection_type = CONNECTION_TYPE_SINGLE;
  // Channels share single and pooled connections to a server only within
  // one group; another group gets connections of its own.
  std::string connection_group;
  // Largest frame body read from the server, in bytes: a caller that knows
  // how large its answers can be keeps a peer from making it read more.
  // A larger answer fails its call with ERESPONSE as soon as its frame
  // header and meta have arrived, its body unread: the connection is
  // closed, and its other calls fail as on a broken connection (EFAILEDSOCKET,
  // sent again while retries are left). <= 0, or above the flag
  // max_body_size: max_body_size.
  // Channels share connections only with channels of the same bound.
  int64_t max_answer_body_size = 0;
};

// A channel to one server, for generated stubs:
//   store::QuarnelAgentService_Stub stub(&channel);
//   stub.DealSealPG(&cntl, &request, &response, done);
// Without `done` the call returns when it has completed. With `done` it
// returns at once, and `done` runs exactly once, on a worker thread, when
// the call has completed; controller, request and response must stay alive
// until then. A call never touches the channel after CallMethod returned,
// so the channel may be destroyed while asynchronous calls are in flight.
//
// Connecting is lazy: Init does not connect. When connecting to a server
// fails, single and pooled connections to it are not tried again for
// health_check_interval seconds; calls meanwhile fail at once.
class Channel : public google::protobuf::RpcChannel {
 public:
  Channel();
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // `server_addr_and_port` is "ip:port" or "host:port"; null options mean
  // the defaults. Returns 0, or -1 for a bad address or connection type.
  int Init(const char* server_addr_and_port, const ChannelOptions* options);
  // As above; `load_balancer_name` must be null or empty (one server).
  int Init(const char* server_addr_and_port, const char* load_balancer_name,
           const ChannelOptions* options);
  int Init(const EndPoint& server, const ChannelOptions* options);

  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  const ChannelOptions& options() const { return options_; }
  const EndPoint& server() const { return server_; }

 private:
  EndPoint server_;
  ChannelOptions options_;
  detail::ServerState* state_ = nullptr;  // process-wide, never freed
  bool initialized_ = false;
};

}  // namespace dovex::orvo::rpc
