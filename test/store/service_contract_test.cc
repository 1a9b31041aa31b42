// Services, methods and files as peers and the stored records know them.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/callback.h>

#include <memory>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "quarnel.pb.h"
#include "quarnel_agent.pb.h"
#include "recording_controller.h"

namespace dovex::orvo::store::qn {
namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using dovex::orvo::testing::RecordingController;

// Type names are full names with the package but no leading dot, as the descriptors report them.
struct MethodRow {
  const char* name;
  const char* request;
  const char* response;
};

// In dispatch order: the index of a row is the method's index.
const std::vector<MethodRow> kQuarnelServiceMethods = {
    {"DealBatchBootstrap", "store.BatchBootstrapRequest", "store.BatchBootstrapAck"},
    {"DealBatchHeartbeat", "store.BatchHeartbeatRequest", "store.BatchHeartbeatAck"},
    {"DealBatchRegister", "store.BatchRegisterDiskRequest", "store.BatchRegisterDiskAck"},
    {"DealQuarnelAgentRequest", "store.QuarnelAgentRequest", "store.QuarnelAgentResponse"},
    {"DealScrubResultPushRequest", "store.ScrubResultPushRequest",
     "store.ScrubResultPushResponse"},
    {"DealChunkAllocRequest", "store.ChunkAllocRequest", "store.ChunkAllocResponse"},
    {"DealPoolListRequest", "store.PoolListRequest", "store.PoolListResponse"},
    {"DealChunkDistributionMapRequest", "store.ChunkDistributionMapRequest",
     "store.ChunkDistributionMapResponse"},
    {"DealPoolCapRequest", "store.PoolCapacityRequest", "store.PoolCapacityResponse"},
    {"DealClusterInfoRequest", "store.ClusterInfoRequest", "store.ClusterInfoResponse"},
    {"DealAskRequest", "store.AskQuarnelRequest", "store.AskQuarnelResponse"},
    {"DealInfoCountRequest", "store.QuarnelInfoCountRequest", "store.QuarnelInfoCountResponse"},
    {"DealSmartInfoCountRequest", "store.SmartInfoCountRequest", "store.SmartInfoCountResponse"},
    {"DealConnectionInfosRequest", "store.ConnectionInfosRequest",
     "store.ConnectionInfosResponse"},
    {"DealVDisksCheckDownRequest", "store.VDisksCheckDownRequest",
     "store.VDisksCheckDownResponse"},
};

// Order matters as in the table above: a row inserted in the middle shifts the index of each later
// method, and generated dispatch goes by index.
const std::vector<MethodRow> kAgentServiceMethods = {
    {"DealRepairChunk", "store.RepairChunkRequest", "store.RepairChunkResponse"},
    {"DealSealPG", "store.SealPGRequest", "store.SealPGResponse"},
    {"DealRecoveryPG", "store.RecoveryPGRequest", "store.RecoveryPGResponse"},
    {"DealScrubPG", "store.ScrubPGRequest", "store.ScrubPGResponse"},
    {"DealCDMapNotifyRequest", "store.CDMapNotifyRequest", "store.CDMapNotifyResponse"},
    {"DealPGFastCheckRequest", "store.PGFastCheckRequest", "store.PGFastCheckResponse"},
};

// The generated base classes answer every method; these expose them.
class BareQuarnelService : public ::store::QuarnelService {};
// It must stay without overrides. A method with its own body would not produce the error text that
// ExpectService compares.
class BareAgentService : public ::store::QuarnelAgentService {};

// Counts how often a call finishes. Unlike the closures made by NewCallback, it does not delete
// itself when run, so it can live on the stack and be read afterwards.
struct CountingClosure : google::protobuf::Closure {
  void Run() override { ++runs; }
  int runs = 0;
};

// Checks one service against its table, first through the descriptor and then by calling each
// method. It works through the generic Service interface, so the same code serves both services.
void ExpectService(google::protobuf::Service* service, const char* full_name,
                   const std::vector<MethodRow>& rows) {
  const ServiceDescriptor* descriptor = service->GetDescriptor();
  EXPECT_EQ(descriptor->full_name(), full_name);
  // This has to stop the function on a mismatch, because the loop below uses the descriptor's
  // index to read the table and could run past its end.
  ASSERT_EQ(descriptor->method_count(), static_cast<int>(rows.size()));
  for (int index = 0; index < descriptor->method_count(); ++index) {
    const MethodDescriptor* method = descriptor->method(index);
    const MethodRow& row = rows[index];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    EXPECT_EQ(method->input_type()->full_name(), row.request);
    EXPECT_EQ(method->output_type()->full_name(), row.response);
    EXPECT_FALSE(method->client_streaming() || method->server_streaming());
    // These compare descriptor addresses: both sides must refer to the same descriptor object, not
    // merely to types of the same name.
    EXPECT_EQ(service->GetRequestPrototype(method).GetDescriptor(), method->input_type());
    EXPECT_EQ(service->GetResponsePrototype(method).GetDescriptor(), method->output_type());

    // The base class's body fails the call with the method's name and runs
    // the closure once; the response stays empty.
    std::unique_ptr<google::protobuf::Message> request(
        service->GetRequestPrototype(method).New());
    std::unique_ptr<google::protobuf::Message> response(
        service->GetResponsePrototype(method).New());
    // A new controller and closure for each method keep an error or a count from carrying over to
    // the next one.
    RecordingController controller;
    CountingClosure done;
    // The base body runs the closure before CallMethod returns, so the results can be read right
    // away and the stack objects outlive the call. For DealSealPG the text is "Method DealSealPG()
    // not implemented."
    service->CallMethod(method, &controller, request.get(), response.get(), &done);
    EXPECT_EQ(controller.ErrorText(), std::string("Method ") + row.name + "() not implemented.");
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(response->ByteSizeLong(), 0u);
  }
}

TEST(ServiceContractTest, QuarnelServiceMethodsInDispatchOrder) {
  BareQuarnelService service;
  ExpectService(&service, "store.QuarnelService", kQuarnelServiceMethods);
}

TEST(ServiceContractTest, AgentServiceMethodsInDispatchOrder) {
  BareAgentService service;
  ExpectService(&service, "store.QuarnelAgentService", kAgentServiceMethods);
}

// Expected facts about one schema file. The imports are compared in order, and the three counts
// cover top-level declarations only.
struct FileRow {
  const FileDescriptor* file;
  const char* name;
  const char* package;
  std::vector<std::string> imports;
  int messages;
  int enums;
  int services;
};

TEST(ServiceContractTest, SchemaFilesAsTheDescriptorPoolKnowsThem) {
  // The table is local, so the descriptor() calls run with the test and not during static
  // initialisation.
  const FileRow rows[] = {
      {::store::QuarnelService::descriptor()->file(), "quarnel.proto", "store",
       {"chunk_distribution_map.proto"}, 39, 1, 1},
      {::store::ChunkDistributionMap::descriptor()->file(), "chunk_distribution_map.proto",
       "store", {}, 25, 5, 0},
      {::store::QuarnelAgentService::descriptor()->file(), "quarnel_agent.proto", "store", {},
       12, 0, 1},
      {::master_etcd::PTopology::descriptor()->file(), "master_etcd.proto", "master_etcd", {},
       18, 1, 0},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    const FileDescriptor* file = row.file;
    EXPECT_EQ(file->name(), row.name);
    EXPECT_EQ(file->package(), row.package);
    // The byte table of the schema test relies on proto3 rules, such as leaving out zero scalar
    // fields and packing repeated numbers by default.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // Only direct imports are listed here; files they import in turn do not appear.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
    // Nested types are not counted, so the entry types generated for map fields do not add to this
    // number.
    EXPECT_EQ(file->message_type_count(), row.messages);
    EXPECT_EQ(file->enum_type_count(), row.enums);
    EXPECT_EQ(file->service_count(), row.services);
    // Without this option protoc generates no C++ Service classes. It is expected in all four
    // files, also in the two that declare no service.
    EXPECT_TRUE(file->options().cc_generic_services());
  }
}

// For a map field, protoc adds a nested message named after the field in camel case plus Entry, so
// shards_results gives ShardsResultsEntry.
TEST(ServiceContractTest, MapFieldsTravelAsNestedEntries) {
  const struct {
    const google::protobuf::Descriptor* outer;
    const char* entry;
  } rows[] = {
      {::store::ChunkScrubResult::descriptor(), "store.ChunkScrubResult.ShardsResultsEntry"},
      {::store::ScrubResultPushRequest::descriptor(),
       "store.ScrubResultPushRequest.ScrubResultsEntry"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    // Stops before nested_type(0) is read on a message that has no nested type.
    ASSERT_EQ(row.outer->nested_type_count(), 1);
    EXPECT_EQ(row.outer->nested_type(0)->full_name(), row.entry);
    // On the wire a map looks like a repeated message with key and value. This option is what
    // marks the type as a map entry.
    EXPECT_TRUE(row.outer->nested_type(0)->options().map_entry());
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
