// Wire form and descriptor of orvo_kv.proto: the key-value records and the
// key-value requests and replies.
#include <gtest/gtest.h>

#include "orvo_kv.pb.h"
#include "schema_test_util.h"

namespace {

using namespace orvorpcpb;
using namespace schema_test;

// Fixes the byte form of the key-value records, requests and replies, and the shape of the schema
// that declares them. CheckWireCases walks the table and compares bytes, parsed messages or both,
// depending on the Expect value. The descriptor test then compares message names and enum values
// with literal lists in declaration order, so a reordering fails as well as a rename.
TEST(OrvoKvSchema, WireCases) {
  // Zigzag maps code 1 to 2, -1 to 1 and -2 to 3, while the plain result field spends ten bytes on
  // -1. The tag 82 04 is 2 + 4 * 128 = 514, which is field 64 with wire type 2. A oneof member is
  // written even at zero because the message records which member is set. In the unknown field
  // case A0 01 is field 20: it stays behind field 64, since unknown fields are written after the
  // known ones.
  CheckWireCases({
      {"empty error", Msg<Error>(), "", Expect::kExact},
      {"empty key value", Msg<KeyValue>(), "", Expect::kExact},
      {"empty compare", Msg<Compare>(), "", Expect::kExact},
      {"error code 1 is zigzag", Msg<Error>([](Error& m) { m.set_code(1); }), Wire({0x08, 0x02}),
       Expect::kExact},
      {"error code -1", Msg<Error>([](Error& m) { m.set_code(-1); }), Wire({0x08, 0x01}),
       Expect::kExact},
      {"error code -2", Msg<Error>([](Error& m) { m.set_code(-2); }), Wire({0x08, 0x03}),
       Expect::kExact},
      {"error code int max", Msg<Error>([](Error& m) { m.set_code(2147483647); }),
       Wire({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}), Expect::kExact},
      {"error msg must be UTF-8", Msg<Error>(), Wire({0x12, 0x01, 0xFF}), Expect::kRejects},
      {"key value result -1 takes ten bytes", Msg<KeyValue>([](KeyValue& m) { m.set_result(-1); }),
       Wire({0x38}) + kMinusOneVarint, Expect::kExact},
      {"key value key takes any bytes", Msg<KeyValue>([](KeyValue& m) { m.set_key("\xff"); }),
       Wire({0x0A, 0x01, 0xFF}), Expect::kExact},
      {"compare range_end has a two-byte tag",
       Msg<Compare>([](Compare& m) { m.set_range_end("a"); }), Wire({0x82, 0x04, 0x01, 0x61}),
       Expect::kExact},
      {"compare oneof member written at zero", Msg<Compare>([](Compare& m) { m.set_version(0); }),
       Wire({0x20, 0x00}), Expect::kExact},
      {"compare oneof empty value written", Msg<Compare>([](Compare& m) { m.set_value(""); }),
       Wire({0x3A, 0x00}), Expect::kExact},
      {"compare last oneof member wins", Msg<Compare>([](Compare& m) { m.set_mod_revision(7); }),
       Wire({0x20, 0x05, 0x30, 0x07}), Expect::kReads},
      {"compare keeps unknown field after range_end", Msg<Compare>(),
       Wire({0x82, 0x04, 0x01, 0x61, 0xA0, 0x01, 0x05}), Expect::kKeeps},
      {"header without err", Msg<ResponseHeader>([](ResponseHeader& m) { m.set_revision(5); }),
       Wire({0x18, 0x05}), Expect::kReads},
      {"header with empty err present",
       Msg<ResponseHeader>([](ResponseHeader& m) { m.mutable_err(); }), Wire({0x22, 0x00}),
       Expect::kExact},
      {"event delete with empty kv", Msg<Event>([](Event& m) {
         // DELETE_ is 1, so the type is written; a PUT would be 0 and leave no bytes. The kv is
         // present but empty and gives 12 00.
         m.set_type(Event::DELETE_);
         m.mutable_kv();
       }),
       Wire({0x08, 0x01, 0x12, 0x00}), Expect::kExact},
      {"event keeps an undeclared type",
       Msg<Event>([](Event& m) { m.set_type(static_cast<Event::EventType>(7)); }),
       Wire({0x08, 0x07}), Expect::kExact},
      {"batch get keys with an empty key", Msg<KvBatchGetRequest>([](KvBatchGetRequest& m) {
         m.add_keys("a");
         m.add_keys("");
       }),
       Wire({0x0A, 0x01, 0x61, 0x0A, 0x00}), Expect::kExact},
      {"batch put reply: list before header", Msg<KvBatchPutResponse>([](KvBatchPutResponse& m) {
         // Output follows field numbers, not the order of the setters: here records is field 1 and
         // header field 2. The nesting reads 12 04 for the header, 22 02 for err and 08 02 for
         // code 1 in zigzag.
         m.add_records();
         m.mutable_header()->mutable_err()->set_code(1);
       }),
       Wire({0x0A, 0x00, 0x12, 0x04, 0x22, 0x02, 0x08, 0x02}), Expect::kExact},
      {"range get reply: header first", Msg<KvRangeGetResponse>([](KvRangeGetResponse& m) {
         // In this reply the header is field 1, unlike in the batch put reply above, so code that
         // handles raw bytes can't assume one header tag.
         m.mutable_header();
         m.set_more(true);
       }),
       Wire({0x0A, 0x00, 0x18, 0x01}), Expect::kExact},
      {"range get shard_sn -1",
       Msg<KvRangeGetRequest>([](KvRangeGetRequest& m) { m.set_shard_sn(-1); }),
       Wire({0x78}) + kMinusOneVarint, Expect::kExact},
      {"range get view_version",
       Msg<KvRangeGetRequest>([](KvRangeGetRequest& m) { m.set_view_version(1); }),
       Wire({0x70, 0x01}), Expect::kExact},
      {"range delete fields", Msg<KvRangeDeleteRequest>([](KvRangeDeleteRequest& m) {
         // The tags 0A to 30 are fields 1 to 6. view_version and shard_sn are 4 and 5 here but 14
         // and 15 in the range get request (tags 70 and 78).
         m.set_key_start("a");
         m.set_key_end("b");
         m.set_prev_kv(true);
         m.set_view_version(2);
         m.set_shard_sn(3);
         m.set_check_watch_kv(true);
       }),
       Wire({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x18, 0x01, 0x20, 0x02, 0x28, 0x03, 0x30, 0x01}),
       Expect::kExact},
      {"request op with empty get",
       Msg<KvRequestOp>([](KvRequestOp& m) { m.mutable_request_get(); }), Wire({0x22, 0x00}),
       Expect::kExact},
      {"request op last member wins",
       Msg<KvRequestOp>([](KvRequestOp& m) { m.mutable_request_get(); }),
       Wire({0x0A, 0x00, 0x22, 0x00}), Expect::kReads},
  });
}

TEST(OrvoKvSchema, Descriptor) {
  const auto proto =
      CheckSchemaFile(KeyValue::descriptor()->file(), "orvo_kv.proto", "orvorpcpb", {});
  EXPECT_EQ(
      Names(proto.message_type()),
      (std::vector<std::string>{
          "KeyValue", "Error", "ResponseHeader", "Event", "Compare", "KvBatchGetRequest",
          "KvBatchGetResponse", "KvBatchPutRequest", "KvBatchPutResponse", "KvBatchDeleteRequest",
          "KvBatchDeleteResponse", "KvRangeGetRequest", "KvRangeGetResponse",
          "KvRangeDeleteRequest", "KvRangeDeleteResponse", "KvRequestOp", "KvResponseOp"}));
  // Only file-level enums count here; the ones checked below are nested in Event, Compare and
  // KvRangeGetRequest.
  EXPECT_EQ(proto.enum_type_size(), 0);
  // With no service declared, there are no service classes to run, so this file has no
  // CheckGeneratedService test.
  EXPECT_EQ(proto.service_size(), 0);
  // A wrong value count makes CheckEnum return early, but only from the helper: the enums after it
  // are still checked.
  CheckEnum(Event::EventType_descriptor(), {"PUT", "DELETE_"});
  CheckEnum(Compare::CompareResult_descriptor(), {"EQUAL", "GREATER", "LESS", "NOT_EQUAL"});
  CheckEnum(Compare::CompareTarget_descriptor(), {"VERSION", "CREATE", "MOD", "VALUE", "LEASE"});
  CheckEnum(KvRangeGetRequest::SortOrder_descriptor(), {"NONE", "ASCEND", "DESCEND"});
  // These names overlap with CompareTarget but the numbers don't: VERSION is 1 here and 0 there,
  // because KEY comes first. A number can't be carried from one enum to the other.
  CheckEnum(KvRangeGetRequest::SortTarget_descriptor(),
            {"KEY", "VERSION", "CREATE", "MOD", "VALUE"});
}

}  // namespace
