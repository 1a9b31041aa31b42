// Helpers shared by the schema tests: tables of wire cases and the checks of
// the generated service classes and stubs.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "recording_controller.h"

namespace schema_test {

using google::protobuf::Message;

// Bytes from a list of byte values, as the wire cases are written.
inline std::string Wire(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// -1 in an int32 or int64 field: ten bytes, sign-extended.
inline const std::string kMinusOneVarint = Wire({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// A message of type T, filled by `fill`.
template <class T, class Fill>
std::shared_ptr<const Message> Msg(Fill fill) {
  auto m = std::make_shared<T>();
  fill(*m);
  return m;
}
template <class T>
std::shared_ptr<const Message> Msg() {
  return std::make_shared<T>();
}

enum class Expect {
  kExact,    // the message serialises to the bytes, and the bytes parse back to it
  kReads,    // the bytes parse to the message (which may serialise otherwise)
  kKeeps,    // the bytes parse and serialise back unchanged; the message names the type
  kRejects,  // the bytes do not parse; the message names the type
};

struct WireCase {
  const char* name;
  std::shared_ptr<const Message> message;
  std::string bytes;
  Expect expect;
};

inline void CheckWireCases(const std::vector<WireCase>& cases) {
  using google::protobuf::util::MessageDifferencer;
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expect == Expect::kExact) {
      EXPECT_EQ(Hex(c.message->SerializeAsString()), Hex(c.bytes));
    }
    std::unique_ptr<Message> parsed(c.message->New());
    const bool parses = parsed->ParseFromString(c.bytes);
    if (c.expect == Expect::kRejects) {
      EXPECT_FALSE(parses);
      continue;
    }
    EXPECT_TRUE(parses);
    if (!parses) continue;
    if (c.expect == Expect::kKeeps) {
      EXPECT_EQ(Hex(parsed->SerializeAsString()), Hex(c.bytes));
    } else {
      EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *c.message)) << parsed->DebugString();
    }
  }
}

// The file-level facts every schema of the key-value cluster shares: proto3,
// the one option cc_generic_services, and an empty option block on each
// method (the empty options record is part of the registered descriptor).
inline google::protobuf::FileDescriptorProto CheckSchemaFile(
    const google::protobuf::FileDescriptor* file, const std::string& name,
    const std::string& package, const std::vector<std::string>& imports) {
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_EQ(proto.name(), name);
  EXPECT_EQ(proto.package(), package);
  EXPECT_EQ(proto.syntax(), "proto3");
  EXPECT_EQ(std::vector<std::string>(proto.dependency().begin(), proto.dependency().end()),
            imports);
  google::protobuf::FileOptions only_generic_services;
  only_generic_services.set_cc_generic_services(true);
  EXPECT_EQ(proto.options().SerializeAsString(), only_generic_services.SerializeAsString());
  for (const auto& service : proto.service()) {
    EXPECT_FALSE(service.has_options()) << service.name();
    for (const auto& method : service.method()) {
      EXPECT_TRUE(method.has_options()) << method.name();
      EXPECT_EQ(method.options().ByteSizeLong(), 0u) << method.name();
    }
  }
  return proto;
}

template <class Proto>
std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<Proto>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name());
  return names;
}

// An enumeration whose values are `names`, numbered from 0 without gaps.
inline void CheckEnum(const google::protobuf::EnumDescriptor* type,
                      const std::vector<std::string>& names) {
  SCOPED_TRACE(type->full_name());
  ASSERT_EQ(type->value_count(), static_cast<int>(names.size()));
  for (int i = 0; i < type->value_count(); ++i) {
    EXPECT_EQ(type->value(i)->name(), names[i]);
    EXPECT_EQ(type->value(i)->number(), i);
  }
}

// The methods of `service` in declaration order, each written as in the
// schema: "Name(stream Request) returns (stream Response)", types by their
// short names.
inline std::vector<std::string> Methods(const google::protobuf::ServiceDescriptor* service) {
  std::vector<std::string> out;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    out.push_back(m->name() + "(" + (m->client_streaming() ? "stream " : "") +
                  m->input_type()->name() + ") returns (" +
                  (m->server_streaming() ? "stream " : "") + m->output_type()->name() + ")");
  }
  return out;
}

// Records the one call a stub forwards.
class RecordingChannel : public google::protobuf::RpcChannel {
 public:
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller, const Message* request,
                  Message* response, google::protobuf::Closure* done) override {
    method_ = method;
    controller_ = controller;
    request_ = request;
    response_ = response;
    done_ = done;
  }
  const google::protobuf::MethodDescriptor* method_ = nullptr;
  google::protobuf::RpcController* controller_ = nullptr;
  const Message* request_ = nullptr;
  Message* response_ = nullptr;
  google::protobuf::Closure* done_ = nullptr;
};

// A server that overrides nothing.
template <class Service>
class BareServer : public Service {};

inline void SetTrue(bool* flag) { *flag = true; }

// For every method of Service: the default body fails the call with
// "Method <name>() not implemented." and runs done; the dispatch and the
// prototypes follow the method's index; the stub hands the method's own
// descriptor and the caller's arguments to its channel.
template <class Service, class Stub>
void CheckGeneratedService() {
  BareServer<Service> server;
  RecordingChannel channel;
  Stub stub(&channel);
  const auto* service = Service::descriptor();
  SCOPED_TRACE(service->full_name());
  ASSERT_EQ(server.GetDescriptor(), service);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(method->name());
    const Message& request_type = server.GetRequestPrototype(method);
    const Message& response_type = server.GetResponsePrototype(method);
    EXPECT_EQ(request_type.GetDescriptor(), method->input_type());
    EXPECT_EQ(response_type.GetDescriptor(), method->output_type());
    std::unique_ptr<Message> request(request_type.New());
    std::unique_ptr<Message> response(response_type.New());

    dovex::orvo::testing::RecordingController controller;
    bool done = false;
    server.CallMethod(method, &controller, request.get(), response.get(),
                      google::protobuf::NewCallback(&SetTrue, &done));
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ(controller.ErrorText(), "Method " + method->name() + "() not implemented.");
    EXPECT_TRUE(done);
    EXPECT_EQ(response->ByteSizeLong(), 0u);

    stub.CallMethod(method, &controller, request.get(), response.get(), nullptr);
    EXPECT_EQ(channel.method_, method);
    EXPECT_EQ(channel.controller_, &controller);
    EXPECT_EQ(channel.request_, request.get());
    EXPECT_EQ(channel.response_, response.get());
    EXPECT_EQ(channel.done_, nullptr);
  }
}

}  // namespace schema_test
