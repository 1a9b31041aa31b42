#pragma once

// Services served by the RPC layer on a free loopback port, with a channel to
// them, for tests that call a service as its peers do.

#include <google/protobuf/service.h>

#include <initializer_list>
#include <string>

#include "rpc/channel.h"
#include "rpc/server.h"

namespace dovex::orvo::testing {

class LoopbackServer {
 public:
  // Serves `services` (not owned; they outlive the server). ok() tells
  // whether the server started and the channel is ready.
  explicit LoopbackServer(std::initializer_list<google::protobuf::Service*> services,
                          int call_timeout_ms = 10000) {
    for (auto* service : services) {
      if (server_.AddService(service, rpc::SERVER_DOESNT_OWN_SERVICE) != 0) return;
    }
    if (server_.Start("127.0.0.1:0", nullptr) != 0) return;
    rpc::ChannelOptions options;
    options.timeout_ms = call_timeout_ms;
    ok_ = channel_.Init(server_.listen_address(), &options) == 0;
  }
  ~LoopbackServer() {
    server_.Stop(0);
    server_.Join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return ok_; }
  rpc::Channel* channel() { return &channel_; }
  // The served ip:port, for clients that open their own channel.
  std::string address() const { return server_.listen_address().ToString(); }

 private:
  rpc::Server server_;
  rpc::Channel channel_;
  bool ok_ = false;
};

}  // namespace dovex::orvo::testing
