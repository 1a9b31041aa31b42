// Wire form, descriptor and generated service of orvo_lock.proto.
#include <gtest/gtest.h>

#include "orvo_lock.pb.h"
#include "schema_test_util.h"

namespace {

using namespace orvorpcpb;
using namespace schema_test;

// Checks the lock and unlock messages against literal bytes, their schema against literal names
// and signatures, and the generated LockService through its default bodies and stub. The shared
// helpers do the comparing; the tests hold only the expected values.
TEST(OrvoLockSchema, WireCases) {
  CheckWireCases({
      {"empty lock request", Msg<LockRequest>(), "", Expect::kExact},
      {"lock request", Msg<LockRequest>([](LockRequest& m) {
         m.set_name("a");
         m.set_lease(7);
       }),
       Wire({0x0A, 0x01, 0x61, 0x10, 0x07}), Expect::kExact},
      {"lock reply with empty header", Msg<LockResponse>([](LockResponse& m) {
         // Touching the header makes it present, so an empty one still costs 0A 00 ahead of the
         // key.
         m.mutable_header();
         m.set_key("k");
       }),
       Wire({0x0A, 0x00, 0x12, 0x01, 0x6B}), Expect::kExact},
      {"unlock key takes any bytes",
       Msg<UnlockRequest>([](UnlockRequest& m) { m.set_key("\xff\xfe"); }),
       Wire({0x0A, 0x02, 0xFF, 0xFE}), Expect::kExact},
      {"unlock reply without header", Msg<UnlockResponse>(), "", Expect::kReads},
  });
}

TEST(OrvoLockSchema, Descriptor) {
  // The file declares four messages and none is a header, so the header type in the replies has to
  // come from the imported orvo_kv.proto.
  const auto proto = CheckSchemaFile(LockRequest::descriptor()->file(), "orvo_lock.proto",
                                     "orvorpcpb", {"orvo_kv.proto"});
  EXPECT_EQ(
      Names(proto.message_type()),
      (std::vector<std::string>{"LockRequest", "LockResponse", "UnlockRequest", "UnlockResponse"}));
  EXPECT_EQ(proto.enum_type_size(), 0);
  ASSERT_EQ(proto.service_size(), 1);
  EXPECT_EQ(Methods(LockService::descriptor()),
            (std::vector<std::string>{"Lock(LockRequest) returns (LockResponse)",
                                      "Unlock(UnlockRequest) returns (UnlockResponse)"}));
}

// Both methods must fail with their own name in the error text.
TEST(OrvoLockSchema, UnimplementedMethodsAndStub) {
  CheckGeneratedService<LockService, LockService_Stub>();
}

}  // namespace
