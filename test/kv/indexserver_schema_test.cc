// Wire form, descriptor and generated service of indexserverrpc.proto.
#include <gtest/gtest.h>

#include "indexserverrpc.pb.h"
#include "schema_test_util.h"

namespace {

using namespace indexserverpb;
using namespace schema_test;

// Pins the shard discovery messages and service from three sides. A table pairs messages with
// hand-written bytes, and CheckWireCases serialises or parses them as the Expect value asks. The
// descriptor test compares the registered schema's names, order, numbers and method signatures
// with literals, and the last test runs the service's default bodies and its stub. The tests share
// no state.
TEST(IndexServerSchema, WireCases) {
  // The error code is zigzag-encoded: 1 becomes 2, -1 becomes 1, and 2147483647 becomes
  // 4294967294, which takes five bytes. view_version is not, so -1 is sign-extended to ten bytes.
  // A map entry writes its key and value even when both are 0.
  CheckWireCases({
      {"empty sub-queue request", Msg<ShardSubQueueRequest>(), "", Expect::kExact},
      {"sub-queue request",
       Msg<ShardSubQueueRequest>([](ShardSubQueueRequest& m) { m.set_view_version(5); }),
       Wire({0x08, 0x05}), Expect::kExact},
      {"sub-queue request, negative version",
       Msg<ShardSubQueueRequest>([](ShardSubQueueRequest& m) { m.set_view_version(-1); }),
       Wire({0x08}) + kMinusOneVarint, Expect::kExact},
      {"error code 1", Msg<Error>([](Error& m) { m.set_code(1); }), Wire({0x08, 0x02}),
       Expect::kExact},
      {"error code -1", Msg<Error>([](Error& m) { m.set_code(-1); }), Wire({0x08, 0x01}),
       Expect::kExact},
      {"error code int max", Msg<Error>([](Error& m) { m.set_code(2147483647); }),
       Wire({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}), Expect::kExact},
      {"error msg must be UTF-8", Msg<Error>(), Wire({0x12, 0x01, 0xC0}), Expect::kRejects},
      {"sub-queue reply with one entry", Msg<ShardSubQueueResponse>([](ShardSubQueueResponse& m) {
         // Calling mutable_err() is enough to make err present, so the header holds 0A 00 before
         // 10 02 and its length is 4.
         m.mutable_header()->mutable_err();
         m.mutable_header()->set_view_version(2);
         (*m.mutable_shard_subqueue())[1] = 4;
       }),
       Wire({0x0A, 0x04, 0x0A, 0x00, 0x10, 0x02, 0x12, 0x04, 0x08, 0x01, 0x10, 0x04}),
       Expect::kExact},
      {"map entry 0 to 0 is written", Msg<ShardSubQueueResponse>([](ShardSubQueueResponse& m) {
         (*m.mutable_shard_subqueue())[0] = 0;
       }),
       Wire({0x12, 0x04, 0x08, 0x00, 0x10, 0x00}), Expect::kExact},
      {"map entry missing parts read as 0",
       Msg<ShardSubQueueResponse>(
           [](ShardSubQueueResponse& m) { (*m.mutable_shard_subqueue())[0] = 0; }),
       Wire({0x12, 0x00}), Expect::kReads},
      {"map key twice keeps the last value",
       Msg<ShardSubQueueResponse>(
           [](ShardSubQueueResponse& m) { (*m.mutable_shard_subqueue())[1] = 9; }),
       Wire({0x12, 0x04, 0x08, 0x01, 0x10, 0x04, 0x12, 0x04, 0x08, 0x01, 0x10, 0x09}),
       Expect::kReads},
      {"sub-queue reply without header", Msg<ShardSubQueueResponse>(), "", Expect::kReads},
      {"shard ids are packed", Msg<ShardStatusRequest>([](ShardStatusRequest& m) {
         // 300 needs two varint bytes, AC 02 (44 + 2 * 128), so three ids make a packed length of
         // 4 under one tag.
         m.add_shard_id(1);
         m.add_shard_id(2);
         m.add_shard_id(300);
       }),
       Wire({0x0A, 0x04, 0x01, 0x02, 0xAC, 0x02}), Expect::kExact},
      {"shard ids read unpacked", Msg<ShardStatusRequest>([](ShardStatusRequest& m) {
         // A parser also accepts one tag per element for a packed field. The message itself would
         // serialise as 0A 02 01 02, hence kReads and not kExact.
         m.add_shard_id(1);
         m.add_shard_id(2);
       }),
       Wire({0x08, 0x01, 0x08, 0x02}), Expect::kReads},
      {"shard status keeps an undeclared status", Msg<ShardStatus>([](ShardStatus& m) {
         m.set_shard_id(3);
         // The declared values end at 8. Enums in proto3 are open, so 12 stays in the field and is
         // written back as 0C.
         m.set_status(static_cast<ShardStatus::Status>(12));
       }),
       Wire({0x08, 0x03, 0x10, 0x0C}), Expect::kExact},
      {"status reply list", Msg<ShardStatusResponse>([](ShardStatusResponse& m) {
         m.add_shard_status()->set_status(ShardStatus::READY);
         m.add_shard_status();
       }),
       Wire({0x12, 0x02, 0x10, 0x03, 0x12, 0x00}), Expect::kExact},
  });
}

TEST(IndexServerSchema, Descriptor) {
  const auto proto =
      CheckSchemaFile(Error::descriptor()->file(), "indexserverrpc.proto", "indexserverpb", {});
  EXPECT_EQ(Names(proto.message_type()),
            (std::vector<std::string>{"Error", "ResponseHeader", "ShardSubQueueRequest",
                                      "ShardSubQueueResponse", "ShardStatusRequest", "ShardStatus",
                                      "ShardStatusResponse"}));
  EXPECT_EQ(proto.enum_type_size(), 0);
  // protoc builds a nested message for the entries of a map field and names it after the field in
  // camel case, plus Entry.
  const auto* entry =
      ShardSubQueueResponse::descriptor()->FindNestedTypeByName("ShardSubqueueEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_TRUE(ShardSubQueueResponse::descriptor()->FindFieldByName("shard_subqueue")->is_map());
  EXPECT_TRUE(ShardStatusRequest::descriptor()->FindFieldByName("shard_id")->is_packed());
  // CheckEnum takes the expected number from the position in the list, so READY must be 3, which
  // the 10 03 in the status reply case relies on too.
  CheckEnum(ShardStatus::Status_descriptor(),
            {"UNDEFINED", "DOWN", "UP", "READY", "READ_ONLY_DB", "PRE_READY", "FINAL_LOAD_LOG",
             "CLOSING", "STOPPED"});
  ASSERT_EQ(proto.service_size(), 1);
  EXPECT_EQ(Methods(ShardDiscoveryService::descriptor()),
            (std::vector<std::string>{
                "GetShardSubqueueMap(ShardSubQueueRequest) returns (ShardSubQueueResponse)",
                "GetShardStatus(ShardStatusRequest) returns (ShardStatusResponse)"}));
}

// The stub class is generated only while the schema sets cc_generic_services, which
// CheckSchemaFile checks above.
TEST(IndexServerSchema, UnimplementedMethodsAndStub) {
  CheckGeneratedService<ShardDiscoveryService, ShardDiscoveryService_Stub>();
}

}  // namespace
