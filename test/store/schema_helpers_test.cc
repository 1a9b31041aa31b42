// The small helpers that interpret the schemas' numbers.

#include <gtest/gtest.h>

#include <vector>

#include "master_etcd.pb.h"
#include "store/connection_text.h"
#include "store/disk_state.h"
#include "store/pg_id.h"
#include "store/pg_status.h"
#include "store/schema_enum_text.h"
#include "store/shard_slots.h"
#include "store/stored_int8.h"

namespace dovex::orvo::store::qn {
namespace {

// The pool fills the top 8 bits and the index the low 24, so pool 3 with index 5 becomes
// 0x03000005. Each row is packed and then taken apart again.
TEST(PGIdTest, PacksPoolAndIndex) {
  const struct {
    uint8_t pool;
    uint32_t index;
    uint32_t pg_id;
  } cases[] = {
      {3, 5, 3u * (1u << 24) + 5},
      {1, 0, 0x01000000u},
      {255, 0xFFFFFF, 0xFFFFFFFFu},
      {2, 0x1000003, 0x02000003u},  // index bits above 24 are dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pg_id);
    EXPECT_EQ(MakePGId(c.pool, c.index), c.pg_id);
    EXPECT_EQ(GetPoolIdByPGId(c.pg_id), c.pool);
    // The index is masked before comparing because packing drops its higher bits: 0x1000003 comes
    // back as 3. Were bit 24 kept, it would run into the pool byte and turn pool 2 into pool 3.
    EXPECT_EQ(GetPGIndexByPGId(c.pg_id), c.index & kPGIndexMask);
  }
}

TEST(PGIdTest, ChunkIdTakesPoolOnTopOfTheLow56Bits) {
  EXPECT_EQ(MakeChunkId(3, 5), (uint64_t{3} << 56) | 5);
  // A reserve mark stored with a pool id in its top byte gives the same id.
  EXPECT_EQ(MakeChunkId(3, (uint64_t{3} << 56) | 5), MakeChunkId(3, 5));
  // The old top byte is replaced, not merged. A plain OR of 9 and 3 would give pool 11.
  EXPECT_EQ(MakeChunkId(3, (uint64_t{9} << 56) | 5), MakeChunkId(3, 5));
  // The largest pool and the largest value together fill all 64 bits, so the two parts neither
  // overlap nor leave a gap.
  const uint64_t chunk_id = MakeChunkId(255, kChunkIdValueMask);
  EXPECT_EQ(chunk_id, ~uint64_t{0});
  EXPECT_EQ(GetPoolIdByChunkId(chunk_id), 255);
  EXPECT_EQ(GetChunkIdValue(MakeChunkId(7, 12345)), 12345u);
}

// Small integers are stored in 32-bit unsigned fields. Widening a signed value extends its sign,
// and narrowing keeps only the low eight bits, so every int8 value can make the round trip.
TEST(StoredInt8Test, WidensOnWritingAndCutsOnReading) {
  EXPECT_EQ(WidenS8(-1), 4294967295u);
  EXPECT_EQ(NarrowS8(4294967295u), -1);
  EXPECT_EQ(WidenS8(1), 1u);
  // -128 is stored as 4294967168, whose low byte 0x80 reads back as -128.
  EXPECT_EQ(NarrowS8(WidenS8(-128)), -128);
  EXPECT_EQ(WidenU8(255), 255u);
  EXPECT_EQ(NarrowU8(257), 1);
  // Values above 255 wrap without an error: 300 - 256 = 44.
  EXPECT_EQ(NarrowU8(300), 44);
}

// Only up, down and dead have a stored form. The other four in-memory states all become INVALID,
// which therefore cannot be turned back into any one of them.
TEST(DiskStateTest, ConvertsByNameNotByNumber) {
  const struct {
    QNDiskState in_memory;
    ::master_etcd::PDiskState stored;
  } cases[] = {
      {DiskUp, ::master_etcd::UP},
      {DiskDown, ::master_etcd::DOWN},
      {DiskDead, ::master_etcd::DEAD},
      {DiskInit, ::master_etcd::INVALID},
      {PersistingForDown, ::master_etcd::INVALID},
      {PersistingForDead, ::master_etcd::INVALID},
      {PersistingForUp, ::master_etcd::INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.in_memory));
    EXPECT_EQ(ToPDiskState(c.in_memory), c.stored);
    // The starting value shows whether the call wrote anything. No row that loads successfully
    // expects DiskInit, so a call that returned true without writing would be caught.
    QNDiskState loaded = DiskInit;
    if (c.stored == ::master_etcd::INVALID) {
      EXPECT_FALSE(FromPDiskState(c.stored, &loaded));
      EXPECT_EQ(loaded, DiskInit);
    } else {
      EXPECT_TRUE(FromPDiskState(c.stored, &loaded));
      EXPECT_EQ(loaded, c.in_memory);
    }
  }
  // The start value is now DiskUp, so a refusal that reset the output to DiskInit would show up
  // here.
  QNDiskState loaded = DiskUp;
  // A proto3 enum field can hold a number that has no name, so the conversion has to refuse such
  // values as well as INVALID.
  EXPECT_FALSE(FromPDiskState(static_cast<::master_etcd::PDiskState>(7), &loaded));
  EXPECT_EQ(loaded, DiskUp);
}

// Missing authority shards give UNCERTAIN even for kRwW and kRwC. With them, the read-write state
// decides, and a nonzero recovery or migration argument lowers kRwW from ACTIVE to DEGRADE.
TEST(PGStatusTest, FollowsReadWriteStateAndAuthorityShards) {
  constexpr uint32_t kRwW = 0, kRwR = 1, kRwU = 2, kRwC = 3;
  const struct {
    uint32_t rw, recover, migration;
    bool has_authority;
    ::store::ChunkProtectGroupStatus status;
  } cases[] = {
      {kRwW, 0, 0, true, ::store::PG_STATUS_ACTIVE},
      {kRwW, 2, 0, true, ::store::PG_STATUS_DEGRADE},  // recovery under way
      {kRwW, 0, 1, true, ::store::PG_STATUS_DEGRADE},  // migration under way
      {kRwR, 0, 0, true, ::store::PG_STATUS_DEGRADE},
      {kRwU, 0, 0, true, ::store::PG_STATUS_UNCERTAIN},
      {kRwC, 5, 0, true, ::store::PG_STATUS_RECONSTRUCTION},
      {kRwW, 0, 0, false, ::store::PG_STATUS_UNCERTAIN},
      {kRwC, 0, 0, false, ::store::PG_STATUS_UNCERTAIN},
      {9, 0, 0, true, ::store::PG_STATUS_UNCERTAIN},  // not a read-write state
  };
  for (const auto& c : cases) {
    // Several rows expect the same status, so the trace prints all four inputs to tell which row
    // failed.
    SCOPED_TRACE(::testing::Message() << c.rw << "/" << c.recover << "/" << c.migration << "/"
                                    << c.has_authority);
    EXPECT_EQ(DerivePGStatus(c.rw, c.recover, c.migration, c.has_authority), c.status);
  }
  // ISS_UPED and ISS_UPSL only.
  std::vector<uint32_t> authority;
  // The loop tries every number from 0 to 7, so a state wrongly accepted is noticed as well as one
  // wrongly refused.
  for (uint32_t state = 0; state < 8; ++state) {
    if (IsAuthorityInitShardState(state)) authority.push_back(state);
  }
  EXPECT_EQ(authority, (std::vector<uint32_t>{0, 4}));
}

// Init-shard states: 0 UPED, 1 DOWN, 3 UPIG, 4 UPSL, 7 UPCK. Recovery: 0 UPRG,
// 3 UPRD. Migration: 0 UPMGR, 3 UPCMP.
TEST(ShardSlotsTest, SealAuthoritySetByPosition) {
  // Each entry holds a disk id, a position and a state, in that order.
  const std::vector<ShardSlotSource> init = {
      {11, 0, 0}, {12, 1, 1}, {13, 2, 4}, {14, 3, 3}, {15, 4, 7}};
  EXPECT_EQ(SealAuthDiskSet(init, {}, false), (std::vector<uint32_t>{11, 13}));
  // The flag also lets in states 3 and 7, which adds disks 14 and 15. Disk 12 is down and stays
  // out either way.
  EXPECT_EQ(SealAuthDiskSet(init, {}, true), (std::vector<uint32_t>{11, 13, 14, 15}));
  // A recovered recovery shard takes its position over; one still recovering
  // does not.
  const std::vector<ShardSlotSource> recovery = {{21, 0, 3}, {22, 1, 3}, {23, 2, 0}};
  // Disk 21 replaces 11, and 22 fills position 1, where the init shard is down. Disk 23 is still
  // recovering, so 13 keeps position 2. The result follows positions, not the order of the two
  // lists.
  EXPECT_EQ(SealAuthDiskSet(init, recovery, false), (std::vector<uint32_t>{21, 22, 13}));
}

TEST(ShardSlotsTest, RecoverySourcesAreSealedOrRecoveredShards) {
  const std::vector<ShardSlotSource> init = {{11, 0, 4}, {12, 1, 1}, {13, 2, 4}};
  const std::vector<ShardSlotSource> recovery = {{21, 1, 3}};
  EXPECT_EQ(RecoverySourceDisks(init, recovery), (std::vector<uint32_t>{11, 21, 13}));
  // With the recovery shard still in state 0, position 1 has no source and is left out, not sent
  // as 0.
  EXPECT_EQ(RecoverySourceDisks(init, {{21, 1, 0}}), (std::vector<uint32_t>{11, 13}));
}

TEST(ShardSlotsTest, FastCheckSendsEverySlot) {
  // Position 2 has no init shard: it is sent as 0.
  const std::vector<ShardSlotSource> init = {{11, 0, 1}, {12, 1, 2}, {13, 3, 0}, {14, 3, 0}};
  // Only a moving shard in state 3 takes its position over: 31 replaces 12, while 32 leaves 11 in
  // place. The init states play no part, since 11 and 12 are sent with states 1 and 2. Two init
  // shards claim position 3 and the later one, 14, wins.
  const std::vector<ShardSlotSource> moving = {{31, 1, 3}, {32, 0, 0}};
  EXPECT_EQ(FastCheckPGDisks(init, moving, FastCheckKind::kMigrationCheck),
            (std::vector<uint32_t>{11, 31, 0, 14}));
  const std::vector<ShardSlotSource> recovering = {{41, 0, 3}, {42, 1, 0}};
  EXPECT_EQ(FastCheckPGDisks(init, recovering, FastCheckKind::kRecoverCheck),
            (std::vector<uint32_t>{41, 12, 0, 14}));
}

TEST(ShardSlotsTest, PositionOutsideTheSlotsIsRefused) {
  // Two slots mean positions 0 and 1. A refused Put changes nothing, All shows an unfilled slot as
  // 0, and Filled leaves it out.
  ShardSlots slots(2);
  EXPECT_TRUE(slots.Put(1, 7));
  EXPECT_FALSE(slots.Put(2, 8));
  EXPECT_EQ(slots.All(), (std::vector<uint32_t>{0, 7}));
  EXPECT_EQ(slots.Filled(), (std::vector<uint32_t>{7}));
  // A recovered shard at position 5 does not fit the slots of a single init shard. It is dropped
  // and the rest of the set is still returned.
  EXPECT_EQ(SealAuthDiskSet({{11, 0, 0}}, {{21, 5, 3}}, false), (std::vector<uint32_t>{11}));
}

TEST(SchemaEnumTextTest, TextsAndParsers) {
  EXPECT_EQ(TopoSla2Str(::store::TYPE_CAPACITY), "LevelCapacity");
  EXPECT_EQ(TopoSla2Str(::store::TYPE_EXTREME_HIGHPERFORM), "LevelExtreamHighPerformance");
  EXPECT_EQ(TopoSla2Str(::store::TYPE_INVALID), "");
  EXPECT_EQ(Str2TopoSla("LevelHighPerformance"), ::store::TYPE_HIGHPERFORM);
  // Matching is case-sensitive. This parser reports unknown text through TYPE_INVALID, whereas the
  // parsers with an output argument return false.
  EXPECT_EQ(Str2TopoSla("levelcapacity"), ::store::TYPE_INVALID);

  EXPECT_EQ(WritePolicyToStr(::store::WRITE_POLICY_PERFORMANCE_FIRST), "performance");
  EXPECT_EQ(WritePolicyToStr(::store::WRITE_POLICY__INVALID), "");
  EXPECT_EQ(ProtectPolicyToStr(::store::PROTECT_POLICY_REP), "REP");
  EXPECT_EQ(ProtectPolicyToStr(::store::PROTECT_POLICY_INVALID), "");
  EXPECT_EQ(ECTypeToStr(::store::EC_HEC), "hec");
  EXPECT_EQ(ECTypeToStr(static_cast<::store::ECType>(7)), "invalid");

  ::store::WritePolicy write_policy = ::store::WRITE_POLICY__INVALID;
  EXPECT_TRUE(WRPolicyToEnum("consistent", &write_policy));
  EXPECT_EQ(write_policy, ::store::WRITE_POLICY_CONSISTENT_FIRST);
  ::store::ProtectPolicy protect_policy = ::store::PROTECT_POLICY_REP;
  EXPECT_TRUE(ProtectPolicyToEnum("EC", &protect_policy));
  EXPECT_EQ(protect_policy, ::store::PROTECT_POLICY_EC);
  // A refused text leaves the output alone, so the EC from the call before is still there.
  EXPECT_FALSE(ProtectPolicyToEnum("ec", &protect_policy));
  EXPECT_EQ(protect_policy, ::store::PROTECT_POLICY_EC);
  ::store::ECType ec_type = ::store::EC_CAUCHY;
  // ECTypeToStr uses this word for unknown numbers, but it is not accepted as input.
  EXPECT_FALSE(ECTypeToEnum("invalid", &ec_type));
  EXPECT_FALSE(ECTypeToEnum("", &ec_type));
  EXPECT_EQ(ec_type, ::store::EC_CAUCHY);
  EXPECT_TRUE(ECTypeToEnum("van", &ec_type));
  EXPECT_EQ(ec_type, ::store::EC_REED_SOL_VAN);

  EXPECT_EQ(DiskTypeToStr(::store::TYPE_NVME_SSD), "nvme_ssd");
  EXPECT_EQ(DiskTypeToStr(::store::TYPE_SMR), "smr");
  EXPECT_EQ(DiskTypeToStr(static_cast<::store::DiskType>(5)), "none");
}

// Each of the low eight bits has one short name, and the names are joined from the lowest bit up.
// 0x0A has bits 1 and 3 set, which gives DD and CI.
TEST(SchemaEnumTextTest, ScrubResultFlags) {
  EXPECT_EQ(ScrubResultFlagsToString(0), "");
  EXPECT_EQ(ScrubResultFlagsToString(1), "CIC");
  EXPECT_EQ(ScrubResultFlagsToString(0x0A), "DD|CI");
  EXPECT_EQ(ScrubResultFlagsToString(0xFF), "CIC|DD|LI|CI|EBC|ELI|EDI|PU");
  EXPECT_EQ(ScrubResultFlagsToString(0x100), "");
  // Bit 8 has no name and is skipped, and it leaves no stray separator beside PU.
  EXPECT_EQ(ScrubResultFlagsToString(0x180), "PU");
  EXPECT_EQ(ScrubResultFlagsToString(0x0F), "CIC|DD|LI|CI");
  EXPECT_EQ(ScrubResultFlagsToString(0x90), "EBC|PU");
  EXPECT_EQ(ScrubResultFlagsToString(0x60), "ELI|EDI");
  EXPECT_EQ(ScrubResultFlagsToString(0x1FF), "CIC|DD|LI|CI|EBC|ELI|EDI|PU");
}

// The lowest byte is printed first: 0x0100007F starts with 0x7F, which is 127, and ends with 1.
TEST(ConnectionTextTest, FirstOctetInTheLowByte) {
  const struct {
    // The port is a full 32-bit number and is printed whole. Cut to 16 bits, 70000 would read
    // 4464.
    uint32_t address, port;
    const char* text;
  } cases[] = {
      {10u | (1u << 8) | (2u << 16) | (3u << 24), 8080, "10.1.2.3:8080"},
      {0, 0, "0.0.0.0:0"},
      {0xFFFFFFFFu, 65535, "255.255.255.255:65535"},
      {0x0100007Fu, 70000, "127.0.0.1:70000"},  // no range check on the port
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndpointText(c.address, c.port), c.text);
  }
  EXPECT_EQ(Ipv4Text(0x0100007Fu), "127.0.0.1");
}

}  // namespace
}  // namespace dovex::orvo::store::qn
