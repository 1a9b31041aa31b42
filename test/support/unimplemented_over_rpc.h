#pragma once

// Checks that generated services which override nothing answer every method,
// through the project's RPC layer on loopback, with the generated
// "Method X() not implemented." failure: what a peer sees of a method the
// master does not serve.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <memory>
#include <vector>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "rpc/server.h"

namespace orvo_test {

inline void ExpectEveryMethodUnimplementedOverRpc(
    const std::vector<google::protobuf::Service*>& services) {
  namespace rpc = dovex::orvo::rpc;
  rpc::Server server;
  for (auto* service : services) {
    ASSERT_EQ(server.AddService(service, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  }
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 5000;
  ASSERT_EQ(channel.Init(server.listen_address(), &options), 0);

  for (auto* service : services) {
    const google::protobuf::ServiceDescriptor* descriptor = service->GetDescriptor();
    for (int i = 0; i < descriptor->method_count(); ++i) {
      const google::protobuf::MethodDescriptor* method = descriptor->method(i);
      SCOPED_TRACE(method->full_name());
      std::unique_ptr<google::protobuf::Message> request(
          service->GetRequestPrototype(method).New());
      std::unique_ptr<google::protobuf::Message> response(
          service->GetResponsePrototype(method).New());
      rpc::Controller cntl;
      channel.CallMethod(method, &cntl, request.get(), response.get(), nullptr);
      EXPECT_EQ(cntl.ErrorCode(), rpc::EINTERNAL);
      EXPECT_EQ(cntl.ErrorText(), "Method " + method->name() + "() not implemented.");
    }
  }
  server.Stop(0);
  server.Join();
}

}  // namespace orvo_test
