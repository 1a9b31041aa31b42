// Wire form, descriptor and generated services of service_rpc.proto: range
// watch, key watch and notification, leases.
#include <gtest/gtest.h>

#include "schema_test_util.h"
#include "service_rpc.pb.h"

namespace {

using namespace orvorpcpb;
using namespace schema_test;

// Holds the watch, notification and lease messages to exact bytes and the three services to exact
// signatures. The wire table runs through CheckWireCases, where a case's Expect value decides
// whether bytes, parsed message or both are compared. The descriptor test reads the registered
// schema, so it also catches changes that leave the bytes alone, such as a renamed message or a
// method that gains streaming. The last test drives the generated service and stub classes through
// the shared helper.
TEST(ServiceRpcSchema, WireCases) {
  // The request members of WatchRequest form a oneof: an empty progress request is still written
  // as 1A 00, and when the bytes hold a create request and then a cancel request, only the cancel
  // remains. Text fields such as the cancel reason refuse the byte FF, while the value of a watch
  // message takes it as it is. In the lease status case 48 is field 9, which the schema doesn't
  // know, and it must come back unchanged.
  CheckWireCases({
      // Range watch.
      {"empty watch request", Msg<WatchRequest>(), "", Expect::kExact},
      {"empty create request", Msg<WatchCreateRequest>(), "", Expect::kExact},
      {"empty cancel request", Msg<WatchCancelRequest>(), "", Expect::kExact},
      {"empty watch response", Msg<WatchResponse>(), "", Expect::kExact},
      {"watch request holding a cancel",
       Msg<WatchRequest>([](WatchRequest& m) { m.mutable_cancel_request()->set_watch_id(5); }),
       Wire({0x12, 0x02, 0x08, 0x05}), Expect::kExact},
      {"watch request holding an empty progress request",
       Msg<WatchRequest>([](WatchRequest& m) { m.mutable_progress_request(); }), Wire({0x1A, 0x00}),
       Expect::kExact},
      {"watch request last member wins",
       Msg<WatchRequest>([](WatchRequest& m) { m.mutable_cancel_request()->set_watch_id(7); }),
       Wire({0x0A, 0x00, 0x12, 0x02, 0x08, 0x07}), Expect::kReads},
      {"filters are packed", Msg<WatchCreateRequest>([](WatchCreateRequest& m) {
         // NOPUT is 0 but still takes a byte: elements of a repeated field are written whatever
         // their value, so the packed length is 2.
         m.add_filters(WatchCreateRequest::NOPUT);
         m.add_filters(WatchCreateRequest::NODELETE);
       }),
       Wire({0x2A, 0x02, 0x00, 0x01}), Expect::kExact},
      {"filters read unpacked in arrival order", Msg<WatchCreateRequest>([](WatchCreateRequest& m) {
         // The values arrive as 1 and then 0, against numeric order, so a parser that sorted them
         // would fail the comparison.
         m.add_filters(WatchCreateRequest::NODELETE);
         m.add_filters(WatchCreateRequest::NOPUT);
       }),
       Wire({0x28, 0x01, 0x28, 0x00}), Expect::kReads},
      {"filters keep an undeclared value", Msg<WatchCreateRequest>([](WatchCreateRequest& m) {
         m.add_filters(static_cast<WatchCreateRequest::FilterType>(5));
       }),
       Wire({0x2A, 0x01, 0x05}), Expect::kExact},
      {"negative filter takes ten bytes", Msg<WatchCreateRequest>([](WatchCreateRequest& m) {
         // Enum values are encoded like int32, so -1 is sign-extended to ten bytes and the packed
         // length becomes 0A.
         m.add_filters(static_cast<WatchCreateRequest::FilterType>(-1));
       }),
       Wire({0x2A, 0x0A}) + kMinusOneVarint, Expect::kExact},
      {"negative start revision",
       Msg<WatchCreateRequest>([](WatchCreateRequest& m) { m.set_start_revision(-1); }),
       Wire({0x18}) + kMinusOneVarint, Expect::kExact},
      {"watch response events are field 11", Msg<WatchResponse>([](WatchResponse& m) {
         // The tag 5A is 90 = 11 * 8 + 2, field 11 with a length. The empty event still gives 5A
         // 00, so the number of events survives.
         m.set_created(true);
         m.add_events();
       }),
       Wire({0x18, 0x01, 0x5A, 0x00}), Expect::kExact},
      {"cancel reason must be UTF-8", Msg<WatchResponse>(), Wire({0x32, 0x01, 0xFF}),
       Expect::kRejects},

      // Key watch and notification.
      {"heartbeat", Msg<WatchKeyMessage>([](WatchKeyMessage& m) { m.set_type(MESSAGE_HEARTBEAT); }),
       Wire({0x08, 0x01}), Expect::kExact},
      {"empty stream message is a put data message", Msg<WatchKeyMessage>(), "", Expect::kExact},
      {"watch message keeps an undeclared type", Msg<WatchKeyMessage>([](WatchKeyMessage& m) {
         // Only 0 and 1 are declared. The value 2 is kept as a number, so a reader that switches
         // on the type has to expect values outside the enum.
         m.set_type(static_cast<WatchMessageType>(2));
       }),
       Wire({0x08, 0x02}), Expect::kExact},
      {"watch message value takes any bytes",
       Msg<WatchKeyMessage>([](WatchKeyMessage& m) { m.set_value("\xff"); }),
       Wire({0x2A, 0x01, 0xFF}), Expect::kExact},
      {"data acknowledgement", Msg<WatchKeyMessageAck>([](WatchKeyMessageAck& m) {
         // MESSAGE_DATA is 0 and leaves no bytes, so the output starts with 10 07 for seq. On the
         // wire a data acknowledgement looks the same as one whose type was never set.
         m.set_type(MESSAGE_DATA);
         m.set_seq(7);
         m.set_key("k");
         m.mutable_ack()->set_client_cookie("c");
         // A result of 0 is left out as well: the ack is 22 03 around 0A 01 63, the cookie alone.
         m.mutable_ack()->set_result(0);
       }),
       Wire({0x10, 0x07, 0x1A, 0x01, 0x6B, 0x22, 0x03, 0x0A, 0x01, 0x63}), Expect::kExact},
      {"acknowledgement with empty ack",
       Msg<WatchKeyMessageAck>([](WatchKeyMessageAck& m) { m.mutable_ack(); }), Wire({0x22, 0x00}),
       Expect::kExact},
      {"watch key retry flag",
       Msg<WatchKeyRequest>([](WatchKeyRequest& m) { m.set_retry_flag(true); }), Wire({0x28, 0x01}),
       Expect::kExact},
      {"watch key negative shard",
       Msg<WatchKeyRequest>([](WatchKeyRequest& m) { m.set_shard_sn(-1); }),
       Wire({0x18}) + kMinusOneVarint, Expect::kExact},
      {"watch key value must be UTF-8", Msg<WatchKeyResponse>(), Wire({0x1A, 0x01, 0xFF}),
       Expect::kRejects},
      {"notify delete", Msg<NotifyKeyRequest>([](NotifyKeyRequest& m) {
         m.set_key("k");
         m.set_type(EVENT_DELETE);
       }),
       Wire({0x0A, 0x01, 0x6B, 0x20, 0x01}), Expect::kExact},
      {"notify request routing fields", Msg<NotifyKeyRequest>([](NotifyKeyRequest& m) {
         // Fields 1 to 5 in order. The value is a bytes field, so FF passes here although the
         // watch key reply above rejects it in its own value.
         m.set_key("k");
         m.set_value("\xff");
         m.set_shard_sn(1);
         m.set_type(EVENT_DELETE);
         m.set_view_version(2);
       }),
       Wire({0x0A, 0x01, 0x6B, 0x12, 0x01, 0xFF, 0x18, 0x01, 0x20, 0x01, 0x28, 0x02}),
       Expect::kExact},
      {"notify reply", Msg<NotifyKeyResponse>([](NotifyKeyResponse& m) {
         m.mutable_header();
         m.set_key("k");
         m.set_seq(3);
         m.set_watcher_num(2);
         // The reply owns the new element, and the pointer only fills it in place. It is written
         // as 2A 05 around 0A 01 63 10 01; the result is 1, so unlike a 0 it does appear.
         WatchKeyAck* ack = m.add_client_acks();
         ack->set_client_cookie("c");
         ack->set_result(1);
       }),
       Wire({0x0A, 0x00, 0x12, 0x01, 0x6B, 0x18, 0x03, 0x20, 0x02, 0x2A, 0x05, 0x0A, 0x01, 0x63,
             0x10, 0x01}),
       Expect::kExact},
      {"notify result request routing fields",
       Msg<GetNotifyResultRequest>([](GetNotifyResultRequest& m) {
         // The routing fields have no common numbers: shard_sn and view_version are 3 and 4 here,
         // 3 and 5 in the notify request, and 2 and 3 in the list watch request. Swapped numbers
         // would still parse, as these are all varints, so the distinct values 1 and 2 are what
         // exposes a swap.
         m.set_key("k");
         m.set_seq(3);
         m.set_shard_sn(1);
         m.set_view_version(2);
       }),
       Wire({0x0A, 0x01, 0x6B, 0x10, 0x03, 0x18, 0x01, 0x20, 0x02}), Expect::kExact},
      {"notify result processing",
       Msg<GetNotifyResultResponse>([](GetNotifyResultResponse& m) { m.set_status(PROCESSING); }),
       Wire({0x18, 0x01}), Expect::kExact},
      {"list watch request routing fields", Msg<ListWatchRequest>([](ListWatchRequest& m) {
         m.set_key("k");
         m.set_shard_sn(1);
         m.set_view_version(2);
       }),
       Wire({0x0A, 0x01, 0x6B, 0x10, 0x01, 0x18, 0x02}), Expect::kExact},
      {"list watch clients with an empty one", Msg<ListWatchResponse>([](ListWatchResponse& m) {
         // The empty name still takes 1A 00, so the list keeps its two entries.
         m.add_clients("a");
         m.add_clients("");
       }),
       Wire({0x1A, 0x01, 0x61, 0x1A, 0x00}), Expect::kExact},

      // Leases.
      {"empty leases request", Msg<LeaseLeasesRequest>(), "", Expect::kExact},
      {"zero grant request", Msg<LeaseGrantRequest>(), "", Expect::kExact},
      {"negative TTL", Msg<LeaseGrantRequest>([](LeaseGrantRequest& m) { m.set_ttl(-1); }),
       Wire({0x08}) + kMinusOneVarint, Expect::kExact},
      {"time-to-live without keys",
       Msg<LeaseTimeToLiveRequest>([](LeaseTimeToLiveRequest& m) { m.set_id(5); }),
       Wire({0x08, 0x05}), Expect::kExact},
      {"time-to-live with keys", Msg<LeaseTimeToLiveRequest>([](LeaseTimeToLiveRequest& m) {
         // Compared with the case above, the flag adds only 10 01; when false it is not written at
         // all.
         m.set_id(5);
         m.set_keys(true);
       }),
       Wire({0x08, 0x05, 0x10, 0x01}), Expect::kExact},
      {"time-to-live reply with one empty key",
       Msg<LeaseTimeToLiveResponse>([](LeaseTimeToLiveResponse& m) { m.add_keys(""); }),
       Wire({0x2A, 0x00}), Expect::kExact},
      {"time-to-live reply fields", Msg<LeaseTimeToLiveResponse>([](LeaseTimeToLiveResponse& m) {
         // In the reply id is field 2 (tag 10), whereas in the request it is field 1 (tag 08). The
         // three different values tie id, ttl and grantedttl to fields 2, 3 and 4.
         m.set_id(1);
         m.set_ttl(2);
         m.set_grantedttl(3);
       }),
       Wire({0x10, 0x01, 0x18, 0x02, 0x20, 0x03}), Expect::kExact},
      {"checkpoint", Msg<LeaseCheckpointRequest>([](LeaseCheckpointRequest& m) {
         // The checkpoint belongs to the request and is filled in place. Its two fields take four
         // bytes, hence 0A 04 in front.
         LeaseCheckpoint* c = m.add_checkpoints();
         c->set_id(1);
         c->set_remaining_ttl(2);
       }),
       Wire({0x0A, 0x04, 0x08, 0x01, 0x10, 0x02}), Expect::kExact},
      {"leases reply without header", Msg<LeaseLeasesResponse>(), "", Expect::kReads},
      {"lease status keeps an unknown field", Msg<LeaseStatus>(), Wire({0x08, 0x01, 0x48, 0x05}),
       Expect::kKeeps},
      {"grant error must be UTF-8", Msg<LeaseGrantResponse>(), Wire({0x22, 0x01, 0xFF}),
       Expect::kRejects},
  });
}

TEST(ServiceRpcSchema, Descriptor) {
  // Imports are compared as an ordered list, so swapping the two import lines in the schema fails
  // this check.
  const auto proto = CheckSchemaFile(WatchRequest::descriptor()->file(), "service_rpc.proto",
                                     "orvorpcpb", {"orvo_kv.proto", "orvo_lock.proto"});
  EXPECT_EQ(Names(proto.message_type()),
            (std::vector<std::string>{"WatchRequest",           "WatchCreateRequest",
                                      "WatchCancelRequest",     "WatchProgressRequest",
                                      "WatchResponse",          "LeaseGrantRequest",
                                      "LeaseGrantResponse",     "LeaseRevokeRequest",
                                      "LeaseRevokeResponse",    "LeaseCheckpoint",
                                      "LeaseCheckpointRequest", "LeaseCheckpointResponse",
                                      "LeaseKeepAliveRequest",  "LeaseKeepAliveResponse",
                                      "LeaseTimeToLiveRequest", "LeaseTimeToLiveResponse",
                                      "LeaseLeasesRequest",     "LeaseStatus",
                                      "LeaseLeasesResponse",    "WatchKeyRequest",
                                      "WatchKeyResponse",       "WatchKeyAck",
                                      "WatchKeyMessage",        "WatchKeyMessageAck",
                                      "NotifyKeyRequest",       "NotifyKeyResponse",
                                      "GetNotifyResultRequest", "GetNotifyResultResponse",
                                      "ListWatchRequest",       "ListWatchResponse"}));
  // FilterType is missing from this list because it is nested in WatchCreateRequest; it gets its
  // own check below.
  EXPECT_EQ(Names(proto.enum_type()),
            (std::vector<std::string>{"WatchEventType", "WatchMessageType", "NotifyStatus"}));
  CheckEnum(WatchEventType_descriptor(), {"EVENT_PUT", "EVENT_DELETE"});
  CheckEnum(WatchMessageType_descriptor(), {"MESSAGE_DATA", "MESSAGE_HEARTBEAT"});
  // PROCESSING has to be 1, the value behind 18 01 in the notify result case.
  CheckEnum(NotifyStatus_descriptor(), {"FINISH", "PROCESSING"});
  CheckEnum(WatchCreateRequest::FilterType_descriptor(), {"NOPUT", "NODELETE"});
  EXPECT_TRUE(WatchCreateRequest::descriptor()->FindFieldByName("filters")->is_packed());

  EXPECT_EQ(Names(proto.service()),
            (std::vector<std::string>{"KvService", "WatchService", "LeaseService"}));
  // Range and GetRange take and return the same messages; only the streamed reply of Range tells
  // their signatures apart.
  EXPECT_EQ(
      Methods(KvService::descriptor()),
      (std::vector<std::string>{"Range(KvRangeGetRequest) returns (stream KvRangeGetResponse)",
                                "Put(KvBatchPutRequest) returns (KvBatchPutResponse)",
                                "Get(KvBatchGetRequest) returns (stream KvBatchGetResponse)",
                                "DeleteRange(KvRangeDeleteRequest) returns (KvRangeDeleteResponse)",
                                "GetRange(KvRangeGetRequest) returns (KvRangeGetResponse)"}));
  // CancelWatch reuses the WatchKey messages but is a plain call, while WatchKey streams both
  // ways. The stream words are the only difference between the two signatures.
  EXPECT_EQ(Methods(WatchService::descriptor()),
            (std::vector<std::string>{
                "Watch(stream WatchRequest) returns (stream WatchResponse)",
                "WatchKey(stream WatchKeyRequest) returns (stream WatchKeyResponse)",
                "CancelWatch(WatchKeyRequest) returns (WatchKeyResponse)",
                "NotifyKey(NotifyKeyRequest) returns (NotifyKeyResponse)",
                "GetNotifyResult(GetNotifyResultRequest) returns (GetNotifyResultResponse)",
                "ListWatch(ListWatchRequest) returns (ListWatchResponse)"}));
  // LeaseKeepAlive is the one lease method that streams, in both directions.
  EXPECT_EQ(
      Methods(LeaseService::descriptor()),
      (std::vector<std::string>{
          "LeaseGrant(LeaseGrantRequest) returns (LeaseGrantResponse)",
          "LeaseRevoke(LeaseRevokeRequest) returns (LeaseRevokeResponse)",
          "LeaseKeepAlive(stream LeaseKeepAliveRequest) returns (stream LeaseKeepAliveResponse)",
          "LeaseTimeToLive(LeaseTimeToLiveRequest) returns (LeaseTimeToLiveResponse)",
          "LeaseLeases(LeaseLeasesRequest) returns (LeaseLeasesResponse)"}));
}

// The helper visits the methods of a service by index, so a method added to the schema is covered
// without a change here. Streaming methods go through the same checks with one request and one
// response, since the generic service interface has a single CallMethod for both kinds.
TEST(ServiceRpcSchema, UnimplementedMethodsAndStubs) {
  CheckGeneratedService<KvService, KvService_Stub>();
  CheckGeneratedService<WatchService, WatchService_Stub>();
  CheckGeneratedService<LeaseService, LeaseService_Stub>();
}

}  // namespace
