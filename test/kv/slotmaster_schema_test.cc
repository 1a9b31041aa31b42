// Wire form, descriptor and generated services of slotmasterrpc.proto.
#include <gtest/gtest.h>

#include "schema_test_util.h"
#include "slotmasterrpc.pb.h"

namespace {

using namespace slotmasterpb;
using namespace schema_test;

// Pins the slot-master schema to fixed bytes and fixed names, so that changes to field numbers,
// types, enumerators or method signatures show up here. The first test hands a table to
// CheckWireCases, where a row gives a label, a message often filled by a lambda, wire bytes and
// the expected outcome. The second walks the generated descriptor from the file to its messages,
// enums, oneofs and services. The last pairs the generated services with their stubs. The constant
// is the ten-byte varint that -1 takes in an int32 or int64 field after sign extension to 64 bits.
const std::string kMinusOneVarint =
    Wire({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// A tag byte is the field number times eight plus the wire type: 0 for a varint, 2 for a
// length-delimited value, 5 for four fixed bytes. So 0x1A is field 3, length-delimited, and 0x15
// is field 2, fixed32. The rows thereby pin a field's number and type as well as its value. The
// varint 81 80 80 80 10 is 2^32 + 1: an int64 field reads it whole, while an int32 field keeps 1.
TEST(SlotMasterSchema, WireCases) {
  // Error codes are zigzag-coded, n to 2n and -n to 2n - 1, which keeps small negatives short:
  // 13212 becomes 26424, written B8 CE 01, and -13212 becomes 26423, written B7 CE 01. Port is a
  // plain int32, so its -1 takes ten bytes. Rows marked kReads carry bytes that parse to the
  // message but are not what the writer would emit, such as split or unpacked fields.
  CheckWireCases({
      // Shared messages.
      {"error code 0 is not written", Msg<Error>(), "", Expect::kExact},
      {"error code 1", Msg<Error>([](Error& m) { m.set_code(1); }), Wire({0x08, 0x02}),
       Expect::kExact},
      {"error code -1", Msg<Error>([](Error& m) { m.set_code(-1); }), Wire({0x08, 0x01}),
       Expect::kExact},
      {"error code not leader", Msg<Error>([](Error& m) { m.set_code(13212); }),
       Wire({0x08, 0xB8, 0xCE, 0x01}), Expect::kExact},
      {"error code -13212", Msg<Error>([](Error& m) { m.set_code(-13212); }),
       Wire({0x08, 0xB7, 0xCE, 0x01}), Expect::kExact},
      {"host addr is fixed32, octets in written order",
       Msg<Host>([](Host& m) { m.set_addr(0x0100000A); }),  // 10.0.0.1
       Wire({0x15, 0x0A, 0x00, 0x00, 0x01}), Expect::kExact},
      {"negative port", Msg<Host>([](Host& m) { m.set_port(-1); }), Wire({0x08}) + kMinusOneVarint,
       Expect::kExact},
      {"addr_6 takes any bytes", Msg<Host>([](Host& m) { m.set_addr_6("\xff"); }),
       Wire({0x1A, 0x01, 0xFF}), Expect::kExact},
      {"hostname must be UTF-8", Msg<Host>(), Wire({0x22, 0x01, 0xFF}), Expect::kRejects},
      {"host keeps an unknown field after node_name", Msg<Host>(),
       Wire({0x2A, 0x01, 0x6E, 0x30, 0x01}), Expect::kKeeps},
      {"addr sent as a varint is an unknown field", Msg<Host>(), Wire({0x10, 0x05}),
       Expect::kKeeps},
      {"header with empty err", Msg<ResponseHeader>([](ResponseHeader& m) { m.mutable_err(); }),
       Wire({0x0A, 0x00}), Expect::kExact},
      {"header without err", Msg<ResponseHeader>(), "", Expect::kExact},
      {"two errs merge", Msg<ResponseHeader>([](ResponseHeader& m) {
         // The bytes hold field 1 twice. The first err has zigzag 2 (code 1) and msg "a", the
         // second has zigzag 4 (code 2) and no msg. A parser merges a repeated singular message
         // field by field, so the later code wins and the earlier msg survives.
         m.mutable_err()->set_code(2);
         m.mutable_err()->set_msg("a");
       }),
       Wire({0x0A, 0x05, 0x08, 0x02, 0x12, 0x01, 0x61, 0x0A, 0x02, 0x08, 0x04}), Expect::kReads},
      {"role keeps an undeclared value", Msg<QueryLeaderRequest>([](QueryLeaderRequest& m) {
         // The cast makes a value that has no enumerator. Proto3 enums are open, so 7 stays in the
         // field and is written back as 08 07 instead of turning into zero or an unknown field.
         m.set_role(static_cast<RequestRole>(7));
       }),
       Wire({0x08, 0x07}), Expect::kExact},

      // Cluster queries.
      {"leader query is empty", Msg<QueryLeaderRequest>(), "", Expect::kExact},
      {"leader query as index client",
       Msg<QueryLeaderRequest>([](QueryLeaderRequest& m) { m.set_role(index_client); }),
       Wire({0x08, 0x02}), Expect::kExact},
      {"leader answer", Msg<QueryLeaderResponse>([](QueryLeaderResponse& m) {
         // Touching err through the mutable accessors is enough to make both header and err
         // present. The empty err costs two bytes, 0A 00, and the header around it becomes 0A 02
         // 0A 00.
         m.mutable_header()->mutable_err();
         // 8000 is 62 * 128 + 64, so the varint is C0 3E: the low seven bits with the continuation
         // bit set, then 62. With its tag that is three bytes, and the five of addr bring the
         // nested length to 8.
         m.mutable_km_leader()->set_port(8000);
         // A fixed32 is written low byte first, so the first octet of the address has to sit in
         // the lowest byte of the integer. 0x0100007F goes out as 7F 00 00 01.
         m.mutable_km_leader()->set_addr(0x0100007F);
       }),
       Wire({0x0A, 0x02, 0x0A, 0x00, 0x12, 0x08, 0x08, 0xC0, 0x3E, 0x15, 0x7F, 0x00, 0x00, 0x01}),
       Expect::kExact},
      {"data pool ids are packed", Msg<QueryPoolInfoResponse>([](QueryPoolInfoResponse& m) {
         // Packed elements share one tag and one byte length. The length is 3 for two ids because
         // 1 takes one byte and 300 takes two, AC 02 (2 * 128 + 44).
         m.add_data_pool_id(1);
         m.add_data_pool_id(300);
       }),
       Wire({0x1A, 0x03, 0x01, 0xAC, 0x02}), Expect::kExact},
      {"packed and unpacked ids append in order",
       Msg<QueryPoolInfoResponse>([](QueryPoolInfoResponse& m) {
         // The ids arrive as 18 01, then the packed block 1A 01 02, then 18 03. Both forms carry
         // field 3 and append to the same list, so the result follows arrival order: 1, 2, 3.
         m.add_data_pool_id(1);
         m.add_data_pool_id(2);
         m.add_data_pool_id(3);
       }),
       Wire({0x18, 0x01, 0x1A, 0x01, 0x02, 0x18, 0x03}), Expect::kReads},
      {"space config list, uint32 id and negative int32", Msg<SpaceConfig>([](SpaceConfig& m) {
         // As a uint32 the top value needs five bytes, FF FF FF FF 0F. There is no sign to extend,
         // unlike the int32 on the next line.
         m.set_space_id(0xFFFFFFFF);
         // Field 12 (tag 0x60) has the same 32 bits set, but as a signed -1 it is widened to 64
         // bits first and fills ten bytes.
         m.set_meta_pool_id(-1);
         // A list of one is still packed: tag 0x6A for field 13, length 1, value 1.
         m.add_data_pools(1);
       }),
       Wire({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x60}) + kMinusOneVarint +
           Wire({0x6A, 0x01, 0x01}),
       Expect::kExact},
      {"space name must be UTF-8", Msg<GetSpaceConfigResponse>(),
       Wire({0x12, 0x03, 0x22, 0x01, 0xFF}), Expect::kRejects},

      // Registration, keep-alive and slot exchange.
      {"slot status code is zigzag, slot_sn is not", Msg<SlotStatus>([](SlotStatus& m) {
         // slot_sn has no zigzag coding, so -1 costs the full ten bytes. Switching its type to a
         // zigzag one would change the meaning of stored and sent numbers.
         m.set_slot_sn(-1);
         // The same -1 is a single byte, 01, because code is zigzag-coded. The pair of lines shows
         // that the two fields must not be given the same signed type.
         m.set_code(-1);
       }),
       Wire({0x08}) + kMinusOneVarint + Wire({0x20, 0x01}), Expect::kExact},
      {"slot state keeps an undeclared value",
       Msg<SlotStatus>([](SlotStatus& m) { m.set_state(static_cast<SlotStatus::State>(10)); }),
       Wire({0x10, 0x0A}), Expect::kExact},
      {"slot list in order", Msg<KeepAliveRequest>([](KeepAliveRequest& m) {
         // Messages in a list are not packed. Each element gets its own tag and length, here 12 02
         // 08 01 and then 12 02 08 02, and the order of the add calls is the order on the wire.
         m.add_server_slot_status()->set_slot_sn(1);
         m.add_server_slot_status()->set_slot_sn(2);
         // slot_server has the value 4, which gives 18 04. The role follows the slot list because
         // its field number, 3, is higher, not because it is set last.
         m.set_role(slot_server);
       }),
       Wire({0x12, 0x02, 0x08, 0x01, 0x12, 0x02, 0x08, 0x02, 0x18, 0x04}), Expect::kExact},
      {"keep-alive answer at zero is empty", Msg<KeepAliveResponse>(), "", Expect::kExact},
      {"empty close-all-slots member is written",
       Msg<ExchangeSlotsResponse>([](ExchangeSlotsResponse& m) {
         // Calling the accessor without setting anything makes the header present, so 0A 00 is
         // written. A response that leaves it out would have no field 1 at all.
         m.mutable_header();
         m.set_call_id(1);
         // A oneof member counts as set even when it is empty. The bytes 52 00 (field 10, length
         // 0) are what tells the receiver which command was chosen, so they may not be dropped as
         // a default value.
         m.mutable_close_all_slots();
       }),
       Wire({0x0A, 0x00, 0x10, 0x01, 0x52, 0x00}), Expect::kExact},
      {"response payload: last member wins",
       Msg<ExchangeSlotsResponse>([](ExchangeSlotsResponse& m) { m.mutable_get_slot_status(); }),
       Wire({0x1A, 0x00, 0x42, 0x00}), Expect::kReads},
      {"response payload: same member twice merges",
       Msg<ExchangeSlotsResponse>([](ExchangeSlotsResponse& m) {
         // Field 9 comes twice, with the packed lists 1 and 2. As the same oneof member is already
         // active, the second copy merges into it and the lists join to 1, 2. A different member
         // would discard the first, as in the row above where field 8 replaces field 3.
         m.mutable_update_slot_view()->add_slot_sn(1);
         m.mutable_update_slot_view()->add_slot_sn(2);
       }),
       Wire({0x4A, 0x03, 0x22, 0x01, 0x01, 0x4A, 0x03, 0x22, 0x01, 0x02}), Expect::kReads},
      {"request payload: last member wins",
       Msg<ExchangeSlotsRequest>([](ExchangeSlotsRequest& m) { m.mutable_balanced_slot_out(); }),
       Wire({0x2A, 0x00, 0x32, 0x00}), Expect::kReads},
      {"request payload: keepalive twice merges",
       Msg<ExchangeSlotsRequest>([](ExchangeSlotsRequest& m) {
         // The first keepalive carries just the role (18 04) and the second just a host with port
         // 1. The merge keeps both, so a payload split over two copies of field 5 reads as one
         // request.
         m.mutable_keepalive()->set_role(slot_server);
         m.mutable_keepalive()->mutable_host()->set_port(1);
       }),
       Wire({0x2A, 0x02, 0x18, 0x04, 0x2A, 0x04, 0x0A, 0x02, 0x08, 0x01}), Expect::kReads},
      {"request with a role outside the enumeration",
       Msg<ExchangeSlotsRequest>(
           [](ExchangeSlotsRequest& m) { m.set_role(static_cast<RequestRole>(9)); }),
       Wire({0x20, 0x09}), Expect::kExact},
      {"slot sns are packed", Msg<GetSlotStatus>([](GetSlotStatus& m) {
         // This is the same packed layout as the pool ids, but under field 1: tag 0A, length 3,
         // then 01 and AC 02.
         m.add_slot_sn(1);
         m.add_slot_sn(300);
       }),
       Wire({0x0A, 0x03, 0x01, 0xAC, 0x02}), Expect::kExact},
      {"scale migration in", Msg<ExchangeSlotsResponse>([](ExchangeSlotsResponse& m) {
         // The first accessor call selects the oneof member and the second returns the same
         // object, so pool_id is still there when slot_sn is set. Together they make four bytes
         // inside field 6: 18 02 20 03.
         m.mutable_scale_migrate_in()->set_pool_id(2);
         m.mutable_scale_migrate_in()->set_slot_sn(3);
       }),
       Wire({0x32, 0x04, 0x18, 0x02, 0x20, 0x03}), Expect::kExact},
      {"meta_fs must be UTF-8", Msg<ExchangeSlotsResponse>(), Wire({0x4A, 0x03, 0x1A, 0x01, 0xFF}),
       Expect::kRejects},

      // Server reports.
      {"thread stat written in number order", Msg<ServerThreadStat>([](ServerThreadStat& m) {
         // The setters run in the order of fields 3, 11 and 4, while the bytes come out as 3, 4,
         // 11. Neither the order of calls nor the order of declaration decides the layout; the
         // field number does.
         m.mutable_read_lat();
         m.mutable_small_read_lat();
         m.set_read_iops(1);
       }),
       Wire({0x1A, 0x00, 0x20, 0x01, 0x5A, 0x00}), Expect::kExact},
      {"slot stat late fields", Msg<SlotStat>([](SlotStat& m) {
         // These are fields 11, 12 and 13, giving the tags 5A, 62 and 68. The two latencies are
         // present but empty and take two bytes each, whereas a plain integer left at zero would
         // take none.
         m.mutable_small_write_chunk_lat();
         m.mutable_small_read_chunk_lat();
         m.set_small_io_size(1);
       }),
       Wire({0x5A, 0x00, 0x62, 0x00, 0x68, 0x01}), Expect::kExact},
      {"latency p50 is field 7, uint64 top bit", Msg<Latency>([](Latency& m) {
         // The top bit alone needs ten bytes: nine times 80, which carry zero bits and the
         // continuation flag, then 01 for bit 63. The ULL suffix is needed because shifting a
         // 32-bit int by 63 is undefined.
         m.set_count(1ULL << 63);
         // Tag 0x38 is field 7 with a varint, so p50 is held to that number whatever its place
         // among the other percentiles.
         m.set_p50(1);
       }),
       Wire({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x38, 0x01}),
       Expect::kExact},
      {"stat dump must be UTF-8", Msg<ReportPerformanceRequest>(),
       Wire({0x22, 0x03, 0x12, 0x01, 0xFF}), Expect::kRejects},
      {"warning answer with empty header",
       Msg<ReportWaringResponse>([](ReportWaringResponse& m) { m.mutable_header(); }),
       Wire({0x0A, 0x00}), Expect::kExact},

      // Slot view discovery.
      {"index client present but empty",
       Msg<GetIndexServerSlotsViewRequest>(
           [](GetIndexServerSlotsViewRequest& m) { m.mutable_indexclient(); }),
       Wire({0x0A, 0x00}), Expect::kExact},
      {"index server view",
       Msg<GetIndexServerSlotsViewResponse>([](GetIndexServerSlotsViewResponse& m) {
         // The version and the slot count are separate scalars, 10 03 and 18 02. The count is sent
         // as given and is not derived from the entries added below.
         m.set_view_version(3);
         m.set_all_slots_num(2);
         // The response owns the new entry, and the pointer is merely a handle for filling it in
         // place; it must not be deleted.
         SlotServerSlotsPb* server = m.add_indexservers_slots();
         server->mutable_host()->set_port(1);
         // The nested length 0x10 is checked by adding up: the host takes four bytes (0A 02 08
         // 01), the list tag and its length two (12 0A), and the packed -1 ten, which makes 16.
         server->add_slot_sn(-1);
         // The second entry stays empty and is still written, as 22 00. List elements are kept by
         // position, so a server without slots does not vanish from the view.
         m.add_indexservers_slots();
       }),
       Wire({0x10, 0x03, 0x18, 0x02, 0x22, 0x10, 0x0A, 0x02, 0x08, 0x01, 0x12, 0x0A}) +
           kMinusOneVarint + Wire({0x22, 0x00}),
       Expect::kExact},
      {"slot sn read unpacked",
       Msg<SlotServerSlotsPb>([](SlotServerSlotsPb& m) { m.add_slot_sn(1); }), Wire({0x10, 0x01}),
       Expect::kReads},
      {"client role keeps an undeclared value",
       Msg<ReportClientStatDataRequest>([](ReportClientStatDataRequest& m) {
         // The enum declares two roles, so 2 is the first value past them. It has to survive a
         // round trip through a peer whose schema does not know it.
         m.set_role(static_cast<ReportClientStatDataRequest::ClientRole>(2));
       }),
       Wire({0x20, 0x02}), Expect::kExact},
      {"any non-zero varint is true",
       Msg<QueryFlagResponse>([](QueryFlagResponse& m) { m.set_stop_io(true); }),
       Wire({0x10, 0x05}), Expect::kReads},

      // Regions and versions.
      {"int32 type keeps the low 32 bits",
       Msg<CreateRegionBatchRequest>([](CreateRegionBatchRequest& m) { m.set_type(1); }),
       Wire({0x18, 0x81, 0x80, 0x80, 0x80, 0x10}), Expect::kReads},
      {"int64 type reads whole",
       Msg<CreateRegionRequest>([](CreateRegionRequest& m) { m.set_type(4294967297LL); }),
       Wire({0x18, 0x81, 0x80, 0x80, 0x80, 0x10}), Expect::kExact},
      {"region indexes packed under field 5",
       Msg<CreateRegionBatchRequest>([](CreateRegionBatchRequest& m) {
         // Tag 0x2A is field 5, length-delimited, so one index gives 2A 01 01.
         m.add_region_index(1);
         // The version follows as field 6, 30 02. Swapping the two numbers would put a varint
         // where peers expect a list.
         m.set_initial_version(2);
       }),
       Wire({0x2A, 0x01, 0x01, 0x30, 0x02}), Expect::kExact},
      {"region record present but empty",
       Msg<GetRegionResponse>([](GetRegionResponse& m) { m.mutable_region_status(); }),
       Wire({0x12, 0x00}), Expect::kExact},
      {"region state keeps an undeclared value",
       Msg<RegionStatus>([](RegionStatus& m) { m.set_state(static_cast<RegionStatus::State>(7)); }),
       Wire({0x30, 0x07}), Expect::kExact},
      {"region id must be UTF-8", Msg<GetImageResponse>(), Wire({0x12, 0x03, 0x0A, 0x01, 0xFF}),
       Expect::kRejects},
      {"copy request: packed list last",
       Msg<CopyEntityVersionRequest>([](CopyEntityVersionRequest& m) {
         // The text "t" is the byte 74 under field 5, and the packed indexes come after it under
         // field 6, tag 0x32.
         m.set_target_entity_id("t");
         m.add_region_indexs(1);
       }),
       Wire({0x2A, 0x01, 0x74, 0x32, 0x01, 0x01}), Expect::kExact},
      {"snapshot update: packed list between id and version",
       Msg<UpdateEntityVersionForSnapshotRequest>([](UpdateEntityVersionForSnapshotRequest& m) {
         // The id is field 2 here, the list field 3 and the version field 4. The layout differs
         // from the copy request above, so bytes for one request cannot be reused for the other.
         m.set_entity_id("e");
         m.add_region_indexs(1);
         // The version is a varint under tag 0x20 and stays outside the packed block, whose length
         // of 1 ends the list before it.
         m.set_last_entity_version(2);
       }),
       Wire({0x12, 0x01, 0x65, 0x1A, 0x01, 0x01, 0x20, 0x02}), Expect::kExact},
      {"lock status",
       Msg<GetEntityVersionLockStatusResponse>([](GetEntityVersionLockStatusResponse& m) {
         // A bool is written as the varint 1. At false it would be left out, so a missing field 2
         // reads as not locked.
         m.set_lock(true);
         // kGc is the value 2, giving 18 02. The lock flag and the lock type are independent
         // fields, and setting one does not set the other.
         m.set_lock_type(GetEntityVersionLockStatusResponse::kGc);
       }),
       Wire({0x10, 0x01, 0x18, 0x02}), Expect::kExact},
      {"snapshot version list",
       Msg<SnapshotVersionsListPb>([](SnapshotVersionsListPb& m) { m.add_snapshot_versions(-1); }),
       Wire({0x0A, 0x0A}) + kMinusOneVarint, Expect::kExact},
      {"capacity request lists",
       Msg<ComputerEntityVersionsCapacityRequest>([](ComputerEntityVersionsCapacityRequest& m) {
         // The versions are numbers and therefore packed under field 4, 22 01 05, while the region
         // entries that follow are messages and get one tag apiece.
         m.add_versions(5);
         // clone is field 2 of the nested entry, so the entry is 10 01 with length 2.
         m.add_region_indexs_info()->set_clone(true);
         // An entry with default contents still adds 2A 00, which keeps the number of regions in
         // the request right.
         m.add_region_indexs_info();
       }),
       Wire({0x22, 0x01, 0x05, 0x2A, 0x02, 0x10, 0x01, 0x2A, 0x00}), Expect::kExact},
      {"rollback status keeps an undeclared value",
       Msg<GetEntityRollbackStatusResponse>(
           [](GetEntityRollbackStatusResponse& m) { m.set_status(static_cast<EntityStatus>(9)); }),
       Wire({0x10, 0x09}), Expect::kExact},

      // Key watch, notification and key store.
      {"notify request type is field 4", Msg<NotifyKeyRequest>([](NotifyKeyRequest& m) {
         // Key and value are fields 1 and 2, and the type skips to field 4. The row after this one
         // sends a field 3, which the message does not declare, and expects it to be kept as
         // unknown data.
         m.set_key("k");
         // 0xFF cannot occur in UTF-8, so this value is a bytes field and takes raw data. The put
         // request's value is a string and rejects the same byte, which means a value that can be
         // notified cannot always be put.
         m.set_value("\xff");
         // EVENT_DELETE is 1 and shows up as 20 01. EVENT_PUT is the zero value and would not be
         // written, so a request without a type reads as a put.
         m.set_type(EVENT_DELETE);
       }),
       Wire({0x0A, 0x01, 0x6B, 0x12, 0x01, 0xFF, 0x20, 0x01}), Expect::kExact},
      {"notify request keeps a field 3 from a peer", Msg<NotifyKeyRequest>(),
       Wire({0x0A, 0x01, 0x6B, 0x20, 0x01, 0x18, 0x01}), Expect::kKeeps},
      {"put key value must be UTF-8", Msg<PutKeyRequest>(), Wire({0x12, 0x01, 0xFF}),
       Expect::kRejects},
      {"notify acks are field 5", Msg<NotifyKeyResponse>([](NotifyKeyResponse& m) {
         // A negative count is written like the other plain signed integers, as ten bytes after
         // tag 0x20.
         m.set_watcher_num(-1);
         // The acks are field 5 in this response but field 4 in the result response below. The two
         // lists look alike, yet they are not interchangeable on the wire.
         m.add_client_acks();
       }),
       Wire({0x20}) + kMinusOneVarint + Wire({0x2A, 0x00}), Expect::kExact},
      {"notify result acks are field 4",
       Msg<GetNotifyResultResponse>([](GetNotifyResultResponse& m) {
         // PROCESSING is 1, written 18 01. FINISH is zero, so a finished result carries no status
         // field and a missing status reads as finished.
         m.set_status(PROCESSING);
         // The cookie "c" makes an inner message of three bytes, 0A 01 63, which is the length
         // given after tag 0x22.
         m.add_client_acks()->set_client_cookie("c");
       }),
       Wire({0x18, 0x01, 0x22, 0x03, 0x0A, 0x01, 0x63}), Expect::kExact},
      {"watchers list", Msg<ListWatchResponse>([](ListWatchResponse& m) {
         // Strings in a list are never packed, so the two clients take two tags: 1A 01 61 and then
         // 1A 00.
         m.add_clients("a");
         // An empty string is dropped when it is a plain field but kept as a list element. The
         // reader therefore still sees two watchers.
         m.add_clients("");
       }),
       Wire({0x1A, 0x01, 0x61, 0x1A, 0x00}), Expect::kExact},

      // Spaces.
      {"space ids packed", Msg<GetSpacesCapacityInfoRequest>([](GetSpacesCapacityInfoRequest& m) {
         // Both ids fit in one byte, so the packed block has length 2 under field 1.
         m.add_space_ids(1);
         m.add_space_ids(2);
       }),
       Wire({0x0A, 0x02, 0x01, 0x02}), Expect::kExact},
      {"capacity entries then totals",
       Msg<GetSpacesCapacityInfoResponse>([](GetSpacesCapacityInfoResponse& m) {
         // An empty capacity entry is written as 12 00 and counts as one element of the list.
         m.add_infos();
         // The available capacity is field 3 and the total field 4. The different values 1 and 2
         // make the row fail if the two numbers are ever exchanged.
         m.set_cluster_available_capacity(1);
         m.set_cluster_total_capacity(2);
       }),
       Wire({0x12, 0x00, 0x18, 0x01, 0x20, 0x02}), Expect::kExact},

      // Garbage-collection servers.
      {"versions packed and unpacked",
       Msg<SnapShotVersionListResponse>([](SnapShotVersionListResponse& m) {
         // The bytes give 1 and 2 packed (12 02 01 02) and then 3 on its own (10 03). Peers that
         // pack and peers that do not can thus be read by the same code.
         m.add_version(1);
         m.add_version(2);
         m.add_version(3);
       }),
       Wire({0x12, 0x02, 0x01, 0x02, 0x10, 0x03}), Expect::kReads},
      {"negative gc level",
       Msg<StartSpaceGCRequest>([](StartSpaceGCRequest& m) { m.set_gc_level(-1); }),
       Wire({0x10}) + kMinusOneVarint, Expect::kExact},
      {"task status keeps an undeclared value",
       Msg<ReportGcTaskStatusRequest>([](ReportGcTaskStatusRequest& m) {
         // Four statuses are declared, and 9 lies well past them. It is kept and written as 20 09,
         // so code that switches on the status needs to handle values without an enumerator.
         m.set_status(static_cast<ReportGcTaskStatusRequest::Status>(9));
         // kJobLevelNormalBitmap is 5, written 28 05. The gc_level in the space request above is
         // set to a bare -1 instead, which takes ten bytes.
         m.set_gc_level(ReportGcTaskStatusRequest::kJobLevelNormalBitmap);
       }),
       Wire({0x20, 0x09, 0x28, 0x05}), Expect::kExact},
      {"header-only answer",
       Msg<GCServerRegisterResponse>([](GCServerRegisterResponse& m) { m.mutable_header(); }),
       Wire({0x0A, 0x00}), Expect::kExact},
      {"unregister bytes read as the GC unregister keep role", Msg<UnRegisterRequest>(),
       Wire({0x0A, 0x00, 0x10, 0x04}), Expect::kKeeps},
      {"keep-alive registered flag reads as region view version",
       Msg<GCServerKeepAliveResponse>(
           [](GCServerKeepAliveResponse& m) { m.set_region_view_version(1); }),
       Wire({0x20, 0x01}), Expect::kExact},
  });
}

// The wire rows cover chosen fields; this test covers the shape of the whole file. The lists are
// compared in declared order, so moving a message, enum, service or method fails just as adding or
// renaming one does.
TEST(SlotMasterSchema, Descriptor) {
  // The descriptor of one message leads to the file that declares it, and Error serves as that way
  // in.
  const auto* file = Error::descriptor()->file();
  // The returned proto is the message form of the descriptor, and the name lists below read from
  // it. Its serialised size is sensitive to details the lists skip: an added field or a longer
  // field name changes the byte count even if the message names stay the same. A deliberate schema
  // change therefore needs the new size as well.
  const auto proto = CheckSchemaFile(file, "slotmasterrpc.proto", "slotmasterpb", {});
  // The serialised descriptor that the generated code registers at start-up.
  EXPECT_EQ(proto.SerializeAsString().size(), 23116u);

  // These are the top-level messages alone. Nested ones do not appear in this list and are counted
  // separately below.
  EXPECT_EQ(Names(proto.message_type()),
            (std::vector<std::string>{"Error",
                                      "ViewVersion",
                                      "ResponseHeader",
                                      "Host",
                                      "RegionStatus",
                                      "SlotStatus",
                                      "SlotServerStatus",
                                      "SlotServerSlotsPb",
                                      "SlotSlotServerViewPb",
                                      "SpaceConfig",
                                      "GetSpaceConfigRequest",
                                      "GetSpaceConfigResponse",
                                      "GCServersRegionsPb",
                                      "GCServersRegionsViewPb",
                                      "SnapshotVersionsListPb",
                                      "QueryLeaderRequest",
                                      "QueryLeaderResponse",
                                      "QueryPoolInfoRequest",
                                      "QueryPoolInfoResponse",
                                      "QueryFlagRequest",
                                      "QueryFlagResponse",
                                      "RegisterRequest",
                                      "RegisterResponse",
                                      "KeepAliveRequest",
                                      "KeepAliveResponse",
                                      "QueryBalancedSlotOut",
                                      "ReplyBalancedSlotOut",
                                      "UnregisterRequest",
                                      "UnregisterResponse",
                                      "ExchangeSlotsRequest",
                                      "GetSlotStatus",
                                      "MigrateSlot",
                                      "UpdateSlotView",
                                      "MigrateRegion",
                                      "ScaleMigrateOutPrepare",
                                      "ScaleMigrateOut",
                                      "ScaleMigrateIn",
                                      "CloseAllSlot",
                                      "ScaleMigrateInFinal",
                                      "ExchangeSlotsResponse",
                                      "GetAllSlotsViewRequest",
                                      "GetAllSlotsViewResponse",
                                      "GetSingleSlotViewRequest",
                                      "GetSingleSlotViewResponse",
                                      "GetIndexServerSlotsViewRequest",
                                      "GetIndexServerSlotsViewResponse",
                                      "ReportClientStatDataRequest",
                                      "ReportClientStatDataResponse",
                                      "CreateRegionRequest",
                                      "CreateRegionResponse",
                                      "QueryRegionVersionRequest",
                                      "QueryRegionVersionResponse",
                                      "SetRegionVersionRequest",
                                      "SetRegionVersionResponse",
                                      "UpdateEntityVersionRequest",
                                      "UpdateEntityVersionResponse",
                                      "UpdateEntityVersionForSnapshotRequest",
                                      "UpdateEntityVersionForSnapshotResponse",
                                      "DeleteEntityVersionRequest",
                                      "DeleteEntityVersionResponse",
                                      "CopyEntityVersionRequest",
                                      "CopyEntityVersionResponse",
                                      "StartEntityRollbackRequest",
                                      "StartEntityRollbackResponse",
                                      "GetEntityRollbackStatusRequest",
                                      "GetEntityRollbackStatusResponse",
                                      "ComputerEntityVersionsCapacityRequest",
                                      "ComputerEntityVersionsCapacityResponse",
                                      "UpdateRegionVersionForGcRequest",
                                      "UpdateRegionVersionForGcResponse",
                                      "QueryRegionSnVersionRequest",
                                      "QueryRegionSnVersionResponse",
                                      "WatchKeyRequest",
                                      "WatchKeyResponse",
                                      "WatchKeyAck",
                                      "WatchKeyMessage",
                                      "WatchKeyMessageAck",
                                      "NotifyKeyRequest",
                                      "NotifyKeyResponse",
                                      "GetNotifyResultRequest",
                                      "GetNotifyResultResponse",
                                      "ListWatchRequest",
                                      "ListWatchResponse",
                                      "PutKeyRequest",
                                      "PutKeyResponse",
                                      "GetKeyRequest",
                                      "GetKeyResponse",
                                      "GetEntityVersionLockStatusRequest",
                                      "GetEntityVersionLockStatusResponse",
                                      "ReleaseUpdateEntityVersionLockRequest",
                                      "ReleaseUpdateEntityVersionLockResponse",
                                      "DeleteRegionRequest",
                                      "DeleteRegionResponse",
                                      "CreateRegionPrepareRequest",
                                      "CreateRegionPrepareResponse",
                                      "CreateRegionCommitRequest",
                                      "CreateRegionCommitResponse",
                                      "DeleteRegionPrepareRequest",
                                      "DeleteRegionPrepareResponse",
                                      "DeleteRegionCommitRequest",
                                      "DeleteRegionCommitResponse",
                                      "ListRegionRequest",
                                      "ListRegionResponse",
                                      "GetRegionRequest",
                                      "GetRegionResponse",
                                      "CreateRegionBatchRequest",
                                      "CreateRegionBatchResponse",
                                      "DeleteRegionBatchRequest",
                                      "DeleteRegionBatchResponse",
                                      "GetImageRequest",
                                      "GetImageResponse",
                                      "GCServerRegisterRequest",
                                      "GCServerRegisterResponse",
                                      "GCServerKeepAliveRequest",
                                      "GCServerKeepAliveResponse",
                                      "UnRegisterRequest",
                                      "UnRegisterResponse",
                                      "SnapShotVersionListRequest",
                                      "SnapShotVersionListResponse",
                                      "GetManagedRegionsRequest",
                                      "GetManagedRegionsResponse",
                                      "GetRegionStatusRequest",
                                      "GetRegionStatusResponse",
                                      "ReportGcTaskStatusRequest",
                                      "ReportGcTaskStatusResponse",
                                      "GetGCServerInfoRequest",
                                      "GetGCServerInfoResponse",
                                      "StartSpaceGCRequest",
                                      "StartSpaceGCResponse",
                                      "P99Count",
                                      "P90Count",
                                      "Latency",
                                      "ServerThreadStat",
                                      "SlotStat",
                                      "NetworkStat",
                                      "ReportWaringRequest",
                                      "ReportWaringResponse",
                                      "ReportPerformanceRequest",
                                      "ReportPerformanceResponse",
                                      "NetworkConnection",
                                      "ReportConnectionsRequest",
                                      "ReportConnectionsResponse",
                                      "ListSpacesInfoRequest",
                                      "SpaceInfo",
                                      "ListSpacesInfoResponse",
                                      "GetSpacesCapacityInfoRequest",
                                      "SpaceCapacityInfo",
                                      "GetSpacesCapacityInfoResponse"}));
  // The counts guard what the top-level lists cannot show, namely types declared inside a message.
  int nested_messages = 0;
  int nested_enums = 0;
  // One level is enough to see direct children of the top-level messages. A map field would count
  // too, since it brings a generated nested entry message.
  for (int i = 0; i < file->message_type_count(); ++i) {
    nested_messages += file->message_type(i)->nested_type_count();
    nested_enums += file->message_type(i)->enum_type_count();
  }
  // With RegionIndex as the single nested message, there is no room for a map field in a top-level
  // message; adding one would raise the count.
  EXPECT_EQ(nested_messages, 1);
  // The seven match the seven nested enums checked further down. If this number grows, the new
  // enum needs its own CheckEnum call.
  EXPECT_EQ(nested_enums, 7);
  // C++ reaches the type with a double colon, but its schema name joins package, outer message and
  // nested message with dots.
  EXPECT_EQ(ComputerEntityVersionsCapacityRequest::RegionIndex::descriptor()->full_name(),
            "slotmasterpb.ComputerEntityVersionsCapacityRequest.RegionIndex");

  // These six are the enums declared at file level, and the next six checks go through them in the
  // same order.
  EXPECT_EQ(
      Names(proto.enum_type()),
      (std::vector<std::string>{"RequestRole", "ComputerEntityVersionsStatusType", "WatchEventType",
                                "WatchMessageType", "NotifyStatus", "EntityStatus"}));
  // The wire rows rely on the numbers behind these names: index_client is 2 and slot_server is 4.
  // A name inserted in the middle would shift the meaning of roles that peers already send.
  CheckEnum(RequestRole_descriptor(),
            {"legacy_client", "region_client", "index_client", "upgrade_tool_client", "slot_server",
             "index_server", "gc_server"});
  CheckEnum(ComputerEntityVersionsStatusType_descriptor(),
            {"kInit", "kProcessing", "kFinish", "kError"});
  // The zero value EVENT_PUT doubles as the default when a peer sends no type.
  CheckEnum(WatchEventType_descriptor(), {"EVENT_PUT", "EVENT_DELETE"});
  CheckEnum(WatchMessageType_descriptor(), {"MESSAGE_DATA", "MESSAGE_HEARTBEAT"});
  // FINISH comes first and is the default, so a status that was never filled in cannot be told
  // apart from a finished one.
  CheckEnum(NotifyStatus_descriptor(), {"FINISH", "PROCESSING"});
  // The highest name here stands for 4, which is why the rollback row can use 9 as an undeclared
  // value.
  CheckEnum(EntityStatus_descriptor(),
            {"NORMAL", "GCSTOPPING", "GCSTOPPED", "ROLLBACKING", "ROLLBACK_FINISH"});
  // Enumerators belong to the scope around their enum. UNDEFINED, DOWN, UP and READY can appear
  // both here and in the slot states because the enums sit in different messages.
  CheckEnum(RegionStatus::State_descriptor(), {"UNDEFINED", "DOWN", "UP", "READY"});
  // Ten states fill the values 0 to 9, so the 10 in the slot state row is the first one without a
  // name. A new state appended here would take that value and call for a different number in the
  // row.
  CheckEnum(SlotStatus::State_descriptor(),
            {"UNDEFINED", "DOWN", "UP", "READY", "READ_ONLY_DB", "PRE_READY", "FINAL_LOAD_LOG",
             "CLOSING", "REPAIRING", "STOPPED"});
  // NORMAL is also an entity status, and nesting this enum in its message keeps the two names from
  // colliding.
  CheckEnum(SlotServerStatus::State_descriptor(),
            {"NORMAL", "IN", "FAULT", "OUT", "EXPAND", "SHRINK"});
  // A third role would take the value 2, which the client role row uses as undeclared.
  CheckEnum(ReportClientStatDataRequest::ClientRole_descriptor(), {"BLOCK", "KVCLIENT"});
  // The names are compared as spelled, including kUknown; correcting the spelling in the schema
  // has to go together with this list.
  CheckEnum(GetEntityVersionLockStatusResponse::LockType_descriptor(),
            {"kUknown", "kSnapshot", "kGc"});
  CheckEnum(ReportGcTaskStatusRequest::Status_descriptor(),
            {"kStatusQueueing", "kStatusDoing", "kStatusDone", "kStatusError"});
  // The sixth level is the value 5 that the task status row writes as 28 05.
  CheckEnum(ReportGcTaskStatusRequest::JobLevel_descriptor(),
            {"kJobLevelNormal", "kJobLevelIdle", "kJobLevelDeep", "kJobLevelDelete",
             "kJobLevelIdleBitmap", "kJobLevelNormalBitmap"});

  // The two oneofs.
  for (const auto* type :
       {ExchangeSlotsRequest::descriptor(), ExchangeSlotsResponse::descriptor()}) {
    // This is an ASSERT because the next line indexes the first oneof, which must exist. The count
    // includes the hidden oneofs made for optional scalar fields, so adding such a field would
    // fail here too. The type name in the message tells which side of the exchange failed.
    ASSERT_EQ(type->oneof_decl_count(), 1) << type->name();
    EXPECT_EQ(type->oneof_decl(0)->name(), "payload");
  }
  // The request can carry a keepalive or a balanced slot out. Taking a member out of the oneof
  // would keep its bytes but lose the rule that the last one wins.
  EXPECT_EQ(ExchangeSlotsRequest::descriptor()->oneof_decl(0)->field_count(), 2);
  // The response has ten members, so a receiver's switch over the payload needs ten branches and
  // one for the case that none is set.
  EXPECT_EQ(ExchangeSlotsResponse::descriptor()->oneof_decl(0)->field_count(), 10);

  // Declared out of number order; the descriptor keeps the declared order.
  const auto* thread_stat = ServerThreadStat::descriptor();
  // field(i) counts in declared order and number() gives the wire number. Index 3 holds number 11
  // here, so an index must not be used as a field number.
  EXPECT_EQ(thread_stat->field(3)->name(), "small_read_lat");
  EXPECT_EQ(thread_stat->field(3)->number(), 11);
  // read_iops comes after small_read_lat in the declaration, yet its number is 4 and it is written
  // first, as the thread stat row shows.
  EXPECT_EQ(thread_stat->field(4)->name(), "read_iops");
  // Index 8 holds number 12, a second place where position and number part.
  EXPECT_EQ(thread_stat->field(8)->number(), 12);
  const auto* slot_stat = SlotStat::descriptor();
  // In SlotStat the numbers 11 and 12 also sit between earlier ones, at the indexes 4 and 8. On
  // the wire they still come late, as 5A and 62 in the slot stat row.
  EXPECT_EQ(slot_stat->field(4)->number(), 11);
  EXPECT_EQ(slot_stat->field(8)->number(), 12);

  // The seven services listed here are the ones paired with stubs in the last test, in the same
  // order.
  EXPECT_EQ(Names(proto.service()),
            (std::vector<std::string>{"KMClusterService", "RegisterService", "DiscoveryService",
                                      "RegionService", "GCServerService", "GCServerDiscovery",
                                      "GCService"}));
  // A method is compared as one line of text with its request, its response and the stream
  // markers, so a change of type or streaming fails even if the method name stays.
  EXPECT_EQ(Methods(KMClusterService::descriptor()),
            (std::vector<std::string>{
                "QueryLeader(QueryLeaderRequest) returns (QueryLeaderResponse)",
                "QueryPoolInfo(QueryPoolInfoRequest) returns (QueryPoolInfoResponse)",
                "GetSpaceConfig(GetSpaceConfigRequest) returns (GetSpaceConfigResponse)"}));
  // ExchangeSlots streams in both directions and the other methods here are single calls. Its two
  // message types are the ones that carry the payload oneof checked above.
  EXPECT_EQ(
      Methods(RegisterService::descriptor()),
      (std::vector<std::string>{
          "Register(RegisterRequest) returns (RegisterResponse)",
          "KeepAlive(KeepAliveRequest) returns (KeepAliveResponse)",
          "Unregister(UnregisterRequest) returns (UnregisterResponse)",
          "ExchangeSlots(stream ExchangeSlotsRequest) returns (stream ExchangeSlotsResponse)",
          "ReportWaring(ReportWaringRequest) returns (ReportWaringResponse)",
          "ReportPerformance(ReportPerformanceRequest) returns (ReportPerformanceResponse)",
          "ReportConnections(ReportConnectionsRequest) returns (ReportConnectionsResponse)"}));
  // The view and client stat methods stream both ways, while QueryFlag is a single call. Dropping
  // a stream marker would leave the message bytes alone but change how a call has to be made.
  EXPECT_EQ(
      Methods(DiscoveryService::descriptor()),
      (std::vector<std::string>{
          "GetAllSlotsView(stream GetAllSlotsViewRequest) returns (stream GetAllSlotsViewResponse)",
          "GetSingleSlotView(stream GetSingleSlotViewRequest) returns (stream "
          "GetSingleSlotViewResponse)",
          "GetIndexServerSlotsView(stream GetIndexServerSlotsViewRequest) returns (stream "
          "GetIndexServerSlotsViewResponse)",
          "ReportClientStatData(stream ReportClientStatDataRequest) returns (stream "
          "ReportClientStatDataResponse)",
          "QueryFlag(QueryFlagRequest) returns (QueryFlagResponse)"}));
  // WatchKey is the one streaming method of this service. CancelWatch is a single call that reuses
  // the WatchKey request and response, so a change to those messages affects both. RegionList
  // takes ListRegion messages, so the method name cannot be derived from the type names.
  EXPECT_EQ(
      Methods(RegionService::descriptor()),
      (std::vector<std::string>{
          "CreateRegion(CreateRegionRequest) returns (CreateRegionResponse)",
          "DeleteRegion(DeleteRegionRequest) returns (DeleteRegionResponse)",
          "QueryRegionVersion(QueryRegionVersionRequest) returns (QueryRegionVersionResponse)",
          "SetRegionVersion(SetRegionVersionRequest) returns (SetRegionVersionResponse)",
          "UpdateEntityVersion(UpdateEntityVersionRequest) returns (UpdateEntityVersionResponse)",
          "UpdateEntityVersionForSnapshot(UpdateEntityVersionForSnapshotRequest) returns "
          "(UpdateEntityVersionForSnapshotResponse)",
          "DeleteEntityVersion(DeleteEntityVersionRequest) returns (DeleteEntityVersionResponse)",
          "CopyEntityVersion(CopyEntityVersionRequest) returns (CopyEntityVersionResponse)",
          "StartEntityRollback(StartEntityRollbackRequest) returns (StartEntityRollbackResponse)",
          "GetEntityRollbackStatus(GetEntityRollbackStatusRequest) returns "
          "(GetEntityRollbackStatusResponse)",
          "ComputerEntityVersionsCapacity(ComputerEntityVersionsCapacityRequest) returns "
          "(ComputerEntityVersionsCapacityResponse)",
          "UpdateRegionVersionForGc(UpdateRegionVersionForGcRequest) returns "
          "(UpdateRegionVersionForGcResponse)",
          "QueryRegionSnVersion(QueryRegionSnVersionRequest) returns "
          "(QueryRegionSnVersionResponse)",
          "WatchKey(stream WatchKeyRequest) returns (stream WatchKeyResponse)",
          "CancelWatch(WatchKeyRequest) returns (WatchKeyResponse)",
          "NotifyKey(NotifyKeyRequest) returns (NotifyKeyResponse)",
          "GetNotifyResult(GetNotifyResultRequest) returns (GetNotifyResultResponse)",
          "ListWatch(ListWatchRequest) returns (ListWatchResponse)",
          "PutKey(PutKeyRequest) returns (PutKeyResponse)",
          "GetKey(GetKeyRequest) returns (GetKeyResponse)",
          "GetEntityVersionLockStatus(GetEntityVersionLockStatusRequest) returns "
          "(GetEntityVersionLockStatusResponse)",
          "ReleaseUpdateEntityVersionLock(ReleaseUpdateEntityVersionLockRequest) returns "
          "(ReleaseUpdateEntityVersionLockResponse)",
          "RegionList(ListRegionRequest) returns (ListRegionResponse)",
          "GetRegion(GetRegionRequest) returns (GetRegionResponse)",
          "CreateRegionBatch(CreateRegionBatchRequest) returns (CreateRegionBatchResponse)",
          "DeleteRegionBatch(DeleteRegionBatchRequest) returns (DeleteRegionBatchResponse)",
          "GetImage(GetImageRequest) returns (GetImageResponse)",
          "ListSpacesInfo(ListSpacesInfoRequest) returns (ListSpacesInfoResponse)",
          "GetSpacesCapacityInfo(GetSpacesCapacityInfoRequest) returns "
          "(GetSpacesCapacityInfoResponse)"}));
  // Register and KeepAlive share their names with methods of RegisterService but take GCServer
  // messages. UnRegister and its messages differ from Unregister there in one capital letter, so
  // mixing them up gives another type, not a spelling variant.
  EXPECT_EQ(
      Methods(GCServerService::descriptor()),
      (std::vector<std::string>{
          "Register(GCServerRegisterRequest) returns (GCServerRegisterResponse)",
          "KeepAlive(GCServerKeepAliveRequest) returns (GCServerKeepAliveResponse)",
          "UnRegister(UnRegisterRequest) returns (UnRegisterResponse)",
          "GetSnapShotVersionList(SnapShotVersionListRequest) returns "
          "(SnapShotVersionListResponse)",
          "GetRegionStatus(GetRegionStatusRequest) returns (GetRegionStatusResponse)",
          "ReportGcTaskStatus(ReportGcTaskStatusRequest) returns (ReportGcTaskStatusResponse)"}));
  // The service has a single method and is separate from GCServerService, so a caller looking up
  // GC servers needs a different stub from the one used to register.
  EXPECT_EQ(Methods(GCServerDiscovery::descriptor()),
            (std::vector<std::string>{
                "GetGCServerInfo(GetGCServerInfoRequest) returns (GetGCServerInfoResponse)"}));
  // StartSpaceGC takes the request whose signed gc_level is tested with -1 above.
  EXPECT_EQ(Methods(GCService::descriptor()),
            (std::vector<std::string>{
                "StartSpaceGC(StartSpaceGCRequest) returns (StartSpaceGCResponse)"}));
}

// The template arguments are written out by hand, so a service added to the schema is not picked
// up by itself. It needs a line here as well as in the descriptor lists.
TEST(SlotMasterSchema, UnimplementedMethodsAndStubs) {
  // The service class and its stub are two generated types, and they have to be named as a
  // matching pair.
  CheckGeneratedService<KMClusterService, KMClusterService_Stub>();
  CheckGeneratedService<RegisterService, RegisterService_Stub>();
  CheckGeneratedService<DiscoveryService, DiscoveryService_Stub>();
  CheckGeneratedService<RegionService, RegionService_Stub>();
  CheckGeneratedService<GCServerService, GCServerService_Stub>();
  CheckGeneratedService<GCServerDiscovery, GCServerDiscovery_Stub>();
  CheckGeneratedService<GCService, GCService_Stub>();
}

}  // namespace
