// The proto3 wire rules that the master and its peers rely on, checked on the
// master's own messages.

#include <gtest/gtest.h>

#include <memory>

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "quarnel.pb.h"
#include "quarnel_agent.pb.h"
#include "wire_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using google::protobuf::Message;
using testing::FromHex;
using testing::MessageMaker;
using testing::New;
using testing::ToHex;

struct RewriteCase {
  const char* name;
  MessageMaker make;
  const char* input;
  const char* written_back;
};

// Each input parses; serialising the parsed message gives `written_back`.
const RewriteCase kRewriteCases[] = {
    // Fields the schema does not define are kept and written after the
    // defined ones, unchanged.
    {"HeartbeatRequest field 4 (unused number)", New<::store::HeartbeatRequest>,
     "20 05 10 07", "10 07 20 05"},
    {"HeartbeatRequest field 5 (unused number)", New<::store::HeartbeatRequest>,
     "2A 01 41 18 01", "18 01 2A 01 41"},
    {"PoolProtectInfo field 1", New<::store::PoolProtectInfo>, "08 09 12 00", "12 00 08 09"},
    {"PGChunkIDSentry field 2", New<::store::PGChunkIDSentry>, "10 04 08 01", "08 01 10 04"},
    {"stored topology with a field from a newer writer", New<::master_etcd::PTopology>,
     "A8 01 01 58 0A", "58 0A A8 01 01"},
    // A defined number arriving with another wire type is kept as unknown.
    {"send_timestamp as a length-delimited field", New<::store::HeartbeatRequest>, "12 01 41",
     "12 01 41"},

    // Repeated integers parse packed and unpacked, and are written packed.
    {"pool ids unpacked", New<::store::PoolCapacityRequest>, "08 01 08 02", "0A 02 01 02"},
    {"pool ids packed", New<::store::PoolCapacityRequest>, "0A 02 01 02", "0A 02 01 02"},
    {"pool ids mixed", New<::store::PoolCapacityRequest>, "0A 01 01 08 02", "0A 02 01 02"},
    {"chunk ids unpacked", New<::store::ChunkAllocResponse>, "10 05 10 06", "12 02 05 06"},
    {"PG state table unpacked", New<::store::DBPGInfo>, "28 00 28 01 28 00 28 00",
     "2A 04 00 01 00 00"},
    {"repair chunk list unpacked", New<::store::RepairChunkRequest>, "38 09 38 08",
     "3A 02 09 08"},
    {"fast-check disks unpacked", New<::store::PGFastCheckRequest>, "20 00 20 07",
     "22 02 00 07"},

    // Enum numbers the enum does not name are kept as numbers.
    {"disk type 9", New<::store::RegisterDiskRequest>, "40 09", "40 09"},
    {"stored disk state 7", New<::master_etcd::PDiskStateInfo>, "10 07", "10 07"},
};

TEST(WireRulesTest, ParsedInputIsWrittenBackInCanonicalForm) {
  for (const RewriteCase& c : kRewriteCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> message = c.make();
    ASSERT_TRUE(message->ParseFromString(FromHex(c.input)));
    std::string bytes;
    ASSERT_TRUE(message->SerializeToString(&bytes));
    EXPECT_EQ(ToHex(bytes), c.written_back);
  }
}

TEST(WireRulesTest, ParsedValuesReadThroughAccessors) {
  ::store::HeartbeatRequest heartbeat;
  ASSERT_TRUE(heartbeat.ParseFromString(FromHex("20 05 10 07")));
  EXPECT_EQ(heartbeat.send_timestamp(), 7u);

  ::store::PoolCapacityRequest unpacked;
  ::store::PoolCapacityRequest packed;
  ASSERT_TRUE(unpacked.ParseFromString(FromHex("08 01 08 02")));
  ASSERT_TRUE(packed.ParseFromString(FromHex("0A 02 01 02")));
  ASSERT_EQ(unpacked.pool_ids_size(), 2);
  EXPECT_EQ(unpacked.pool_ids(0), 1u);
  EXPECT_EQ(unpacked.pool_ids(1), 2u);
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());

  ::store::RegisterDiskRequest registration;
  ASSERT_TRUE(registration.ParseFromString(FromHex("40 09")));
  EXPECT_EQ(static_cast<int>(registration.disk_type()), 9);
  EXPECT_FALSE(::store::DiskType_IsValid(registration.disk_type()));

  ::master_etcd::PDiskStateInfo disk;
  ASSERT_TRUE(disk.ParseFromString(FromHex("10 07")));
  EXPECT_EQ(static_cast<int>(disk.disk_state()), 7);
}

struct RefusedCase {
  const char* name;
  MessageMaker make;
  const char* input;
};

// Invalid UTF-8 in any string field fails the whole parse, however deeply the
// field is nested.
const RefusedCase kInvalidUtf8Cases[] = {
    {"registration disk_uuid", New<::store::RegisterDiskRequest>, "0A 01 FF"},
    {"registration host_name in a batch", New<::store::BatchRegisterDiskRequest>,
     "0A 03 3A 01 C3"},
    {"heartbeat's register_info qn_wwn", New<::store::BatchHeartbeatRequest>,
     "0A 05 32 03 2A 01 80"},
    {"SMART serial number", New<::store::SmartInfoCountRequest>, "0A 03 12 01 FE"},
    {"SMART text counter", New<::store::DiskSmartInfo>, "1A 03 32 01 FF"},
    {"pool name inside a stored map", New<::store::DBCDMapInfo>, "12 03 1A 01 FF"},
    {"disk agent address in the stored topology", New<::master_etcd::PTopology>,
     "52 03 3A 01 FF"},
    {"stored pool name", New<::master_etcd::PoolInfoList>, "12 03 0A 01 FF"},
    {"root node name in a list", New<::master_etcd::PAllRootNode>, "0A 03 0A 01 FF"},
};

TEST(WireRulesTest, InvalidUtf8InAStringFailsTheParse) {
  for (const RefusedCase& c : kInvalidUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.make()->ParseFromString(FromHex(c.input)));
  }
}

TEST(WireRulesTest, MalformedInputFailsTheParse) {
  ::store::BatchHeartbeatRequest batch;
  EXPECT_FALSE(batch.ParseFromString(FromHex("0A 05 10")));  // length beyond the buffer
  ::master_etcd::PDiskView view;
  EXPECT_FALSE(view.ParseFromString(FromHex("08 FF")));  // truncated varint
}

}  // namespace
}  // namespace dovex::orvo::store::qn
