// The fixed texts of PG ids, shards, PGs and PG copies.
#include <gtest/gtest.h>

#include <sstream>

#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {
namespace {

// The max_chunk given here is what the texts print as C, and gen is what they print as g. The
// argument between pos and max_chunk is fixed at 0.
std::unique_ptr<ShardInfo> Shard(uint32_t vdisk, uint32_t pg_id, uint32_t gen, uint8_t state,
                                 uint8_t machine, uint8_t pos, uint64_t max_chunk = 0) {
  return std::make_unique<ShardInfo>(vdisk, pg_id, gen, state, machine, pos, 0, max_chunk);
}

// A fresh stream starts in decimal; the tests that need a hex stream build their own.
std::string Text(const PGInfo& pg) {
  std::ostringstream os;
  os << pg;
  return os.str();
}

TEST(PGTextTest, PGIdIsPoolDotIndexInDecimalOnAnyStream) {
  EXPECT_EQ(PGIDFormatter(MakePGId(2, 3)).ToString(), "2.3");
  EXPECT_EQ(PGIDFormatter(MakePGId(1, 0)).ToString(), "1.0");
  // The pool is the top 8 bits and the index the low 24, so all ones give 255 and 16777215.
  EXPECT_EQ(PGIDFormatter(0xFFFFFFFFu).ToString(), "255.16777215");
  std::ostringstream os;
  // The id stays decimal on a hex stream, and the 255 after it still prints as ff, so the
  // formatter leaves the stream's base as it found it.
  os << std::hex << PGIDFormatter(MakePGId(1, 16777215)) << " " << 255;
  EXPECT_EQ(os.str(), "1.16777215 ff");
}

TEST(PGTextTest, PGWithInitShardsOnly) {
  PGInfo pg;
  pg.pg_id = MakePGId(2, 3);
  pg.pg_gen = 5;
  pg.pool_ver = 7;
  pg.epoch = 1;
  // Chunk marks print in hex without a prefix: 0x1f becomes MSC=1f and 0x2a becomes C=2a.
  pg.max_sealed_chunk = 0x1f;
  pg.init_set.emplace(12, Shard(12, pg.pg_id, 5, ISS_UPED, kInitShardFSM, 0, 0x2a));
  // The state table was never set, so this also fixes the states a new PG starts with. Empty
  // recovery and migration sets and unused command slots add no text.
  EXPECT_EQ(Text(pg),
            " PG: {id=2.3, gen=5, PV=7, epoch=1, MSC=1f, RWS=RW_W, RS=R_ACT, MS=M_CMP, SS=S_CMP, "
            "i_set:[(12,0),g=5,S=ISS_UPED,C=2a]}");
}

TEST(PGTextTest, PGWithEverySetStatesAndSlotsOnAHexStream) {
  PGInfo pg;
  pg.pg_id = MakePGId(3, 9);
  pg.pg_gen = 12;
  pg.pool_ver = 10;
  pg.epoch = 11;
  pg.pg_fsm_table = {RW_C, R_BCF, M_CHK, S_WRREP};
  // Vdisk 8 goes in before vdisk 4, yet the text lists 4 first: the printed order does not follow
  // insertion.
  pg.init_set.emplace(8, Shard(8, pg.pg_id, 12, ISS_UPSL, kInitShardFSM, 1));
  pg.init_set.emplace(4, Shard(4, pg.pg_id, 12, ISS_DEAD, kInitShardFSM, 0));
  pg.recovery_set.emplace(6, Shard(6, pg.pg_id, 12, RSS_UPRD, kRecoveryShardFSM, 0, 255));
  pg.migration_set.emplace(9, Shard(9, pg.pg_id, 12, MSS_DDCMP, kMigrationShardFSM, 1));
  // Matched with the text below, the fields are task_id, src, r, p, the kind, v, g, the in-use
  // flag and the vdisk set. The set keeps its given order, 8 before 6.
  pg.f_seal = PGCommandInfo{7, 8, -2, 100, kCmdForceSeal, 3, 12, true, {8, 6}};
  pg.r_seal = PGCommandInfo{5, 4, 0, 50, kCmdSeal, 2, 11, true, {}};
  pg.migration_check = PGCommandInfo{9, 8, 0, 1, kCmdMigrationCheck, 4, 12, true, {8}};
  pg.recover = PGCommandInfo{1, 2, 3, 4, kCmdRecover, 5, 6, false, {1}};  // not in use: not printed

  std::ostringstream os;
  // The text ends in 10 and not a, because printing a PG leaves the stream in decimal. A PG id
  // alone keeps the hex base.
  os << std::hex << pg << " " << 10;
  EXPECT_EQ(os.str(),
            " PG: {id=3.9, gen=12, PV=10, epoch=11, MSC=0, RWS=RW_C, RS=R_BCF, MS=M_CHK, "
            "SS=S_WRREP, i_set:[(4,0),g=12,S=ISS_DEAD,C=0][(8,1),g=12,S=ISS_UPSL,C=0], "
            "r_set:[(6,0),g=12,S=RSS_UPRD,C=ff], m_set:[(9,1),g=12,S=MSS_DDCMP,C=0], "
            "r_seal:[task_id:5, src=4,auth(),g=11,v=2,r=0,p=50%], "
            "f_seal:[task_id:7, src=8,auth(8,6),g=12,v=3,r=-2,p=100%], "
            "migration_check:[task_id:9, src=8,check_set(8),g=12,v=4,r=0,p=1%]} 10");
}

TEST(PGTextTest, PGWithoutShards) {
  PGInfo pg;
  pg.pg_id = MakePGId(1, 0);
  // The i_set label is printed even with no init shards, while the other two sets drop their
  // labels when empty.
  EXPECT_EQ(Text(pg),
            " PG: {id=1.0, gen=0, PV=0, epoch=0, MSC=0, RWS=RW_W, RS=R_ACT, MS=M_CMP, SS=S_CMP, "
            "i_set:}");
}

TEST(PGTextTest, ShardTexts) {
  const ShardInfo shard(17, MakePGId(2, 5), 5, ISS_UPSL, kInitShardFSM, 2, 0, 0x1a0);
  EXPECT_EQ(PrintShardInfo(shard), "(17,2),g=5,S=ISS_UPSL,C=1a0");
  std::ostringstream os;
  // The streamed form puts the PG id in front of the vdisk and position, and like a whole PG it
  // leaves the stream in decimal.
  os << std::hex << shard << " " << 10;
  EXPECT_EQ(os.str(), "(2.5,17,2): g=5,S=ISS_UPSL,C=1a0 10");
  // The same state number names the state of the shard's own machine.
  EXPECT_EQ(PrintShardInfo(ShardInfo(3, 0, 1, 0, kRecoveryShardFSM, 0, 0, 0)),
            "(3,0),g=1,S=RSS_UPRG,C=0");
}

TEST(PGTextTest, CopyTextShowsEpochInHexAndMapVersion) {
  PGInfo pg;
  pg.pg_id = MakePGId(2, 5);
  pg.pg_gen = 3;
  // The copy prints 10 as epoch=a, whereas a PGInfo prints its epoch in decimal.
  pg.epoch = 10;
  pg.init_set.emplace(9, Shard(9, pg.pg_id, 3, ISS_UPED, kInitShardFSM, 1));
  pg.init_set.emplace(4, Shard(4, pg.pg_id, 3, ISS_UPED, kInitShardFSM, 0));
  // The map version is passed in, so this copy needs no pool with a map behind it.
  const SafePGInfo copy(pg, 12);
  std::ostringstream os;
  os << copy << " " << 10;
  EXPECT_EQ(os.str(),
            "PGInfo:{id=2.5,gen=3,MSC=0, epoch=a,CV=12, "
            "i_set:[(4,0),g=3,S=ISS_UPED,C=0][(9,1),g=3,S=ISS_UPED,C=0]} 10");
}

TEST(PGTextDeathTest, StateOutsideItsMachineStopsBeforeWriting) {
  PGInfo pg;
  // A state number the machine does not have must end the process with PrintPGInfo in its error
  // output, not appear as some made-up name.
  pg.pg_fsm_table[kPGMigrationFSM] = 4;
  EXPECT_DEATH(Text(pg), "PrintPGInfo");
  const ShardInfo shard(1, 0, 1, 6, kRecoveryShardFSM, 0, 0, 0);
  EXPECT_DEATH(PrintShardInfo(shard), "PrintShardInfo");
}

}  // namespace
}  // namespace dovex::orvo::store::qn
