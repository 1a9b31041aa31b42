// Known byte strings of messages the master sends or stores: each one is built
// through the generated classes, serialised and compared, then parsed back.

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "quarnel.pb.h"
#include "quarnel_agent.pb.h"
#include "store/pg_id.h"
#include "store/stored_int8.h"
#include "wire_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using google::protobuf::Message;
using testing::FromHex;
using testing::Make;
using testing::MessageMaker;
using testing::ToHex;

// One row of the byte table. The build function returns a fresh message that the caller owns. The
// hex text is compared as a string with the output of ToHex, so it must keep that exact form:
// upper-case byte pairs with one space between them, and an empty string for no bytes.
struct BytesCase {
  const char* name;
  MessageMaker build;
  const char* hex;
};

// Each row is used in both directions by the test below. A tag byte is the field number times 8
// plus the wire type, so 08 is field 1 as a varint and 12 is field 2 with a length.
const BytesCase kCases[] = {
    // Empty or all-zero messages are zero bytes.
    {"empty PoolListRequest", [] { return Make<::store::PoolListRequest>([](auto*) {}); }, ""},
    {"answer with r 0",
     [] { return Make<::store::ClusterInfoResponse>([](auto* m) { m->set_r(0); }); }, ""},
    {"all-zero PTopology",
     [] {
       return Make<::master_etcd::PTopology>([](auto* m) {
         m->set_max_bucket_id(0);
         m->set_version(0);
       });
     },
     ""},
    {"all-zero PChunkNode", [] { return Make<::master_etcd::PChunkNode>([](auto*) {}); }, ""},

    // Master service answers.
    {"ask answer without pools",
     [] { return Make<::store::AskQuarnelResponse>([](auto* m) { m->set_success(true); }); },
     "08 01"},
    {"CDMapInfo",
     [] {
       return Make<::store::CDMapInfo>([](auto* m) {
         m->set_pool_id(1);
         m->set_cdmap_ver(2);
         m->set_pool_ver(3);
       });
     },
     "08 01 10 02 18 03"},
    {"HeartbeatAck with the master identity",
     [] {
       return Make<::store::HeartbeatAck>([](auto* m) {
         m->set_disk_id(7);
         // 1000 is 7 * 128 + 104, so the varint is E8 (104 with the continuation bit) followed by
         // 07.
         m->set_master_version(1000);
         // The text has 14 characters, hence the length byte 0E after tag 1A.
         m->set_master_name("127.0.0.1:9001");
       });
     },
     "08 07 10 E8 07 1A 0E 31 32 37 2E 30 2E 30 2E 31 3A 39 30 30 31"},
    {"negative int32 takes ten bytes",
     [] {
       // An int32 is sign-extended to 64 bits before it is written, which needs ten groups of
       // seven bits: nine FF bytes and a final 01.
       return Make<::store::QuarnelInfoCountResponse>(
           [](auto* m) { m->set_delay_internal(-1); });
     },
     "10 FF FF FF FF FF FF FF FF FF 01"},
    {"field above 15 takes a two-byte tag",
     [] {
       // Field 20 as a varint has tag 160, which no longer fits in seven bits and becomes A0 01.
       return Make<::store::DiskInfoCount>([](auto* m) { m->set_recov_write_rate(1); });
     },
     "A0 01 01"},
    {"repeated uint32 written packed",
     [] {
       return Make<::store::PoolCapacityRequest>([](auto* m) {
         // Packed values share one tag and one length: 03 counts the bytes, not the values, since
         // 257 alone takes two (81 02).
         m->add_pool_ids(1);
         m->add_pool_ids(257);
       });
     },
     "0A 03 01 81 02"},

    // Chunk distribution map.
    {"map of a pool without PGs and disks",
     [] {
       return Make<::store::ChunkDistributionMap>([](auto* m) {
         // Calling the mutable accessor is enough to mark a sub-message as set. It is then written
         // as a tag with length 0; without the call nothing would be written.
         m->mutable_pool();
         m->mutable_vdisks_set();
       });
     },
     "12 00 22 00"},
    {"map answer: r 0 and is_incremental false stay off the wire",
     [] {
       return Make<::store::ChunkDistributionMapResponse>([](auto* m) {
         m->set_req_pool_cdmap_ver(5);
         m->mutable_cdmap()->set_cdmap_ver(5);
       });
     },
     "10 05 22 02 08 05"},
    {"PG 5 of pool 3",
     [] {
       // The id is 0x03000005. Its lowest seven bits give 85, and the pool lands in the fourth
       // group as 3 << 3, which is 18 in hex.
       return Make<::store::ChunkProtectGroup>(
           [](auto* m) { m->set_pg_id(MakePGId(3, 5)); });
     },
     "08 85 80 80 18"},

    // Stored map and chunk-id reserves.
    {"DBPGInfo state table packed",
     [] {
       return Make<::store::DBPGInfo>([](auto* m) {
         m->set_pg_id(MakePGId(1, 0));
         m->set_pg_gen(1);
         // Zeros inside a packed list are written, unlike a single zero field, so all four states
         // keep their positions.
         for (uint32_t state : {0, 1, 0, 0}) m->add_pg_fsm_table(state);
       });
     },
     "08 80 80 80 08 10 01 2A 04 00 01 00 00"},
    {"PGChunkIDSentry skips field 2",
     [] {
       return Make<::store::PGChunkIDSentry>([](auto* m) {
         m->set_pg_id(1);
         m->set_chunk_id_sentry(64);
       });
     },
     "08 01 18 40"},

    // Agent commands.
    {"seal request",
     [] {
       return Make<::store::SealPGRequest>([](auto* m) {
         m->set_pg_id(MakePGId(1, 0));
         m->set_task_id(1);
         // 2^31 fits only an unsigned 32-bit field. It takes five bytes here; a sign-extended
         // int32 would take ten.
         m->set_max_bw(2147483648u);
         m->add_auth_disk_set(3);
         m->add_auth_disk_set(5);
       });
     },
     "18 80 80 80 08 20 01 28 80 80 80 80 08 3A 02 03 05"},
    {"scrub request: field 6 is_deep, field 7 first_chunk_id",
     [] {
       return Make<::store::ScrubPGRequest>([](auto* m) {
         // Both fields are varints, so bytes with the two numbers swapped would still parse, only
         // with the wrong meaning.
         m->set_is_deep(true);
         m->set_first_chunk_id(7);
       });
     },
     "30 01 38 07"},

    // Map entries always carry key and value, also when zero or empty.
    {"scrub result with one zero shard entry",
     [] {
       return Make<::store::ChunkScrubResult>(
           [](auto* m) { (*m->mutable_shards_results())[0]; });
     },
     "22 04 08 00 12 00"},
    {"scrub push with one result",
     [] {
       return Make<::store::ScrubResultPushRequest>([](auto* m) {
         (*m->mutable_scrub_results())[5].set_chunk_id(5);
       });
     },
     "1A 06 08 05 12 02 08 05"},

    // Disk view and pool list.
    {"disk view entry",
     [] {
       return Make<::master_etcd::PDiskStateInfo>([](auto* m) {
         m->set_disk_id(5);
         m->set_disk_state(::master_etcd::DOWN);
         m->set_session_id(7);
       });
     },
     "08 05 10 02 18 07"},
    {"disk view of version 3",
     [] {
       // The entry is the one from the row above, now wrapped in tag 12 and its length 06.
       return Make<::master_etcd::PDiskView>([](auto* m) {
         m->set_version(3);
         auto* entry = m->add_disk_info();
         entry->set_disk_id(5);
         entry->set_disk_state(::master_etcd::DOWN);
         entry->set_session_id(7);
       });
     },
     "08 03 12 06 08 05 10 02 18 07"},
    {"pool chunk size",
     [] {
       return Make<::master_etcd::PoolInfermation>(
           [](auto* m) { m->set_chunk_size(134217728); });
     },
     "30 80 80 80 40"},
    {"folding size -1 sign-extended",
     [] {
       return Make<::master_etcd::PStrategyInfo>(
           [](auto* m) { m->set_folding_size(WidenS8(-1)); });
     },
     "50 FF FF FF FF 0F"},

    // File-system records.
    {"PChunkNode",
     [] {
       return Make<::master_etcd::PChunkNode>([](auto* m) {
         m->set_chunkid(1);
         m->set_length(2);
         m->set_seal(true);
       });
     },
     "08 01 10 02 18 01"},
    {"PRootNode",
     [] {
       return Make<::master_etcd::PRootNode>([](auto* m) {
         m->set_name("a");
         m->set_poolid(1);
         m->set_inode(2);
         m->set_isvalid(true);
       });
     },
     "0A 01 61 10 01 18 02 20 01"},
    {"PFileNode with one chunk",
     [] {
       return Make<::master_etcd::PFileNode>([](auto* m) {
         m->set_name("f");
         m->set_inode(9);
         auto* chunk = m->add_chunk_list();
         chunk->set_chunkid(1);
         chunk->set_length(2);
         chunk->set_seal(true);
       });
     },
     "0A 01 66 10 09 2A 06 08 01 10 02 18 01"},
};

TEST(SchemaBytesTest, EncodeAndDecodeKnownBytes) {
  for (const BytesCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> built = c.build();
    std::string bytes;
    // A failed ASSERT leaves the test and skips the remaining rows, while a failed EXPECT lets the
    // loop go on.
    ASSERT_TRUE(built->SerializeToString(&bytes));
    EXPECT_EQ(ToHex(bytes), c.hex);

    // New() gives an empty message of the same concrete type, owned by the caller. It is filled
    // from the expected text and not from the bytes just produced, so decoding is checked
    // independently of encoding.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(FromHex(c.hex)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *built));
  }
}

// Presence must survive a length of 0. The bytes carry fields 2 and 4 only, so the two
// sub-messages read as set although they are empty, and pgs_set reads as not set.
TEST(SchemaBytesTest, SetEmptySubMessageParsesBackAsSet) {
  ::store::ChunkDistributionMap map;
  ASSERT_TRUE(map.ParseFromString(FromHex("12 00 22 00")));
  EXPECT_TRUE(map.has_pool());
  EXPECT_TRUE(map.has_vdisks_set());
  EXPECT_FALSE(map.has_pgs_set());
}

}  // namespace
}  // namespace dovex::orvo::store::qn
