// The read-write machine: every handled cell through the event cycle, its
// actions on the registry's PGs (the reconstruction that folds finished
// recovery or migration shards into the init set, and the read-write action
// that settles the sets afterwards), the local check and the state counter.
#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "machine_cells.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/rw_pg_fsm.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

// The 9 handled cells, then a sample of others.
const std::vector<MachineCell> kRWCells = {
    {RW_W, RWE_RS, RW_R},   {RW_W, RWE_MS, RW_C},   {RW_R, RWE_BSL, RW_U},
    {RW_R, RWE_WKG, RW_C},  {RW_U, RWE_RRS, RW_C},  {RW_C, RWE_RC, RW_C},
    {RW_C, RWE_MC, RW_C},   {RW_C, RWE_BSL, RW_U},  {RW_C, RWE_SRW, RW_W},
    // not handled
    {RW_R, RWE_SRW, -1},    {RW_U, RWE_SRW, -1},    {RW_R, RWE_RS, -1},
    {RW_U, RWE_RS, -1},     {RW_C, RWE_RS, -1},     {RW_W, RWE_RC, -1},
    {RW_R, RWE_MC, -1},     {RW_W, RWE_BSL, -1},    {RW_C, RWE_RRS, -1},
};

class RWMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = world_.AddPool(4, 3);
    pg_ = &world_.PG(MakePGId(pool_, 0));
    v_.resize(pg_->init_set.size());
    for (const auto& [vdisk, shard] : pg_->init_set) v_.at(shard->shard_pos) = vdisk;
    world_.Take();
  }
  ShardInfo& Init(uint32_t vdisk) { return *pg_->init_set.at(vdisk); }
  // How often the registry lists the PG on the vdisk.
  size_t Listed(uint32_t vdisk) {
    std::vector<uint32_t> out;
    world_.pg().GetPgidVecByVdiskId(vdisk, out);
    return size_t(std::count(out.begin(), out.end(), pg_->pg_id));
  }
  // The init shards' positions by vdisk.
  std::map<uint32_t, int> Positions() {
    std::map<uint32_t, int> out;
    for (const auto& [vdisk, shard] : pg_->init_set) out[vdisk] = shard->shard_pos;
    return out;
  }
  // Runs the reconstruction on the PG, idle and in RW_C, its recover check
  // passed or not; the events it queued.
  std::vector<QNEventType> Reconstruct(bool checked = true) {
    pg_->pg_fsm_table = {RW_C, R_ACT, M_CMP, 0};
    pg_->recover_check_passed = checked;
    PG_RECONSTRUCTION(pg_);
    return world_.Take().internal;
  }
  std::vector<QNEventType> SRW() { return {PGEvent(pg_->pg_id, kEventRWPG, RWE_SRW)}; }

  MachineWorld world_;
  InstalledRWActions actions_;
  uint8_t pool_ = 0;
  PGInfo* pg_ = nullptr;
  std::vector<uint32_t> v_;  // the init vdisks by position
};

TEST_F(RWMachineTest, TakesItsHandledCellsThroughTheEventCycle) {
  EXPECT_EQ(RunPGCells(world_, pg_->pg_id, kPGRWFSM, kEventRWPG, kRWCells), 9);
}

TEST_F(RWMachineTest, EachStateHasItsAction) {
  using Action = void (*)(void*);
  const Action expected[] = {PG_RWAction, PG_RDONLY_CHECKAction, PG_UNCERTAINAction,
                             PG_RECONSTRUCTION};
  for (uint32_t s = 0; s < kPGRWStateCnt; ++s) {
    const Action* held = PGStateActions(kPGRWFSM)[s].target<Action>();
    ASSERT_NE(held, nullptr) << s;
    EXPECT_EQ(*held, expected[s]) << s;
  }
}

TEST_F(RWMachineTest, ReconstructionWaitsForTheOtherMachinesAndForEveryPosition) {
  for (auto& [vdisk, shard] : pg_->init_set) shard->shard_fsm = ISS_UPSL;
  for (const auto& [recovery, migration] :
       std::vector<std::pair<int32_t, int32_t>>{{R_SLD, M_CMP}, {R_ACT, M_WKG}}) {
    pg_->pg_fsm_table = {RW_C, uint8_t(recovery), uint8_t(migration), 0};
    PG_RECONSTRUCTION(pg_);
    EXPECT_TRUE(world_.Take().internal.empty());
  }
  // An unsealed init shard whose position no finished recovery shard holds.
  Init(v_[1]).shard_fsm = ISS_UPED;
  world_.AddShard(*pg_, kRecoveryShardFSM, world_.FreeVdisk(*pg_), 1, RSS_UPRG);
  EXPECT_FALSE(PGInfoLocalCheck(*pg_));
  EXPECT_TRUE(Reconstruct().empty());
  EXPECT_EQ(pg_->init_set.size(), 3u);
  EXPECT_EQ(pg_->recovery_set.size(), 1u);
}

TEST_F(RWMachineTest, AFinishedRecoveryShardTakesItsPositionInTheInitSet) {
  for (auto& [vdisk, shard] : pg_->init_set) shard->shard_fsm = ISS_UPSL;
  Init(v_[2]).shard_fsm = ISS_DDSL;
  pg_->pg_gen = 5;
  const uint32_t fresh = world_.FreeVdisk(*pg_);
  ShardInfo& recovered = world_.AddShard(*pg_, kRecoveryShardFSM, fresh, 2, RSS_UPRD);
  recovered.pg_gen = 4;
  recovered.shard_gen = 4;
  recovered.max_chunk_id = 0x99;
  ASSERT_TRUE(PGInfoLocalCheck(*pg_));

  // Not before its recover check has passed on this leader: the recovery
  // machine is asked to check it, and nothing moves meanwhile.
  EXPECT_EQ(Reconstruct(/*checked=*/false),
            std::vector<QNEventType>{PGEvent(pg_->pg_id, kEventRecoverPG, RE_CKRD)});
  EXPECT_EQ(pg_->recovery_set.size(), 1u);
  EXPECT_EQ(pg_->init_set.count(v_[2]), 1u);

  EXPECT_EQ(Reconstruct(), SRW());
  EXPECT_EQ(pg_->init_set.count(v_[2]), 0u);
  EXPECT_EQ(Listed(v_[2]), 0u);
  EXPECT_TRUE(pg_->recovery_set.empty());
  ASSERT_EQ(pg_->init_set.count(fresh), 1u);
  const ShardInfo& taken = Init(fresh);
  EXPECT_EQ(taken.shard_fsm, ISS_UPSL);
  EXPECT_EQ(taken.shard_fsm_idx, kInitShardFSM);
  EXPECT_EQ(taken.shard_pos, 2);
  EXPECT_EQ(taken.pg_gen, 4u);
  EXPECT_EQ(taken.shard_gen, 4u);
  EXPECT_EQ(taken.max_chunk_id, 0x99u);
  EXPECT_EQ(Listed(fresh), 1u);

  // RWE_SRW in the next cycle: read-write again, every init shard up with the
  // PG's generation of the action's moment (publications step it).
  world_.queue().PoolPGExternEventNotify(*pg_, kEventRWPG, RWE_SRW);
  world_.Settle();
  EXPECT_EQ(pg_->pg_fsm_table[kPGRWFSM], RW_W);
  const uint64_t generation = Init(v_[0]).pg_gen;
  EXPECT_GT(generation, 5u);
  EXPECT_LE(generation, pg_->pg_gen);
  for (const auto& [vdisk, shard] : pg_->init_set) {
    EXPECT_EQ(shard->shard_fsm, ISS_UPED) << vdisk;
    EXPECT_EQ(shard->pg_gen, generation) << vdisk;
  }
  EXPECT_EQ(Positions(), (std::map<uint32_t, int>{{v_[0], 0}, {v_[1], 1}, {fresh, 2}}));
  EXPECT_FALSE(pg_->recover_check_passed);  // the next recovery is checked anew
}

TEST_F(RWMachineTest, WhileARecoveryIsLeftTheMigrationSetIsDroppedWhole) {
  for (auto& [vdisk, shard] : pg_->init_set) shard->shard_fsm = ISS_UPSL;
  const uint32_t low = world_.FreeVdisk(*pg_, 0), high = world_.FreeVdisk(*pg_, 1);
  const uint32_t unfinished = world_.FreeVdisk(*pg_, 2), moved = world_.FreeVdisk(*pg_, 3);
  // Two finished recovery shards at position 0: the higher vdisk id wins.
  world_.AddShard(*pg_, kRecoveryShardFSM, low, 0, RSS_UPRD);
  world_.AddShard(*pg_, kRecoveryShardFSM, high, 0, RSS_UPRD);
  world_.AddShard(*pg_, kRecoveryShardFSM, unfinished, 1, RSS_UPRG);
  world_.AddShard(*pg_, kMigrationShardFSM, moved, 2, MSS_UPCMP);

  EXPECT_EQ(Reconstruct(), SRW());
  EXPECT_EQ(Positions(), (std::map<uint32_t, int>{{high, 0}, {v_[1], 1}, {v_[2], 2}}));
  EXPECT_TRUE(pg_->migration_set.empty());
  EXPECT_EQ(Listed(moved), 0u);
  // Neither the losing nor the unfinished shard replaced anything; both wait
  // for the read-write action.
  EXPECT_EQ(pg_->recovery_set.size(), 2u);
  EXPECT_EQ(pg_->recovery_set.count(low), 1u);
  EXPECT_EQ(pg_->recovery_set.count(unfinished), 1u);

  PG_RWAction(pg_);
  EXPECT_TRUE(pg_->recovery_set.empty());
  EXPECT_EQ(Listed(low), 0u);
  EXPECT_EQ(Listed(unfinished), 0u);
  EXPECT_EQ(Listed(high), 1u);
}

TEST_F(RWMachineTest, AFinishedMigrationShardReplacesTheInitShardOfItsPosition) {
  for (auto& [vdisk, shard] : pg_->init_set) shard->shard_fsm = ISS_UPSL;
  const uint32_t done = world_.FreeVdisk(*pg_, 0), pending = world_.FreeVdisk(*pg_, 1);
  world_.AddShard(*pg_, kMigrationShardFSM, done, 1, MSS_UPCMP);
  world_.AddShard(*pg_, kMigrationShardFSM, pending, 2, MSS_UPMGR);
  EXPECT_EQ(Reconstruct(), SRW());
  EXPECT_EQ(Positions(), (std::map<uint32_t, int>{{v_[0], 0}, {done, 1}, {v_[2], 2}}));
  EXPECT_EQ(pg_->migration_set.size(), 1u);
  EXPECT_EQ(Listed(v_[1]), 0u);
}

TEST_F(RWMachineTest, APGWithoutShardsStillFinishesItsReconstruction) {
  PGInfo* empty = world_.AddPG(pool_, 4000, {});
  empty->pg_fsm_table = {RW_C, R_ACT, M_CMP, 0};
  EXPECT_TRUE(PGInfoLocalCheck(*empty));
  PG_RECONSTRUCTION(empty);
  EXPECT_EQ(world_.Take().internal,
            std::vector<QNEventType>{PGEvent(empty->pg_id, kEventRWPG, RWE_SRW)});
}

// A replacement on a vdisk that holds an init shard of another position
// would put two positions on one vdisk and drop one of them from the init
// set: it is refused, and every shard is deleted from its own set only.
TEST_F(RWMachineTest, AReplacementOnAVdiskHoldingAnotherInitShardIsRefused) {
  for (auto& [vdisk, shard] : pg_->init_set) shard->shard_fsm = ISS_UPSL;
  Init(v_[2]).shard_fsm = ISS_DDSL;
  // A recovery shard for position 2 on the vdisk of position 0.
  world_.AddShard(*pg_, kRecoveryShardFSM, v_[0], 2, RSS_UPRD);

  EXPECT_EQ(Reconstruct(), SRW());
  EXPECT_EQ(Positions(), (std::map<uint32_t, int>{{v_[0], 0}, {v_[1], 1}, {v_[2], 2}}));
  EXPECT_EQ(Init(v_[0]).shard_fsm, ISS_UPSL);
  EXPECT_EQ(pg_->recovery_set.size(), 1u);

  PG_RWAction(pg_);
  EXPECT_TRUE(pg_->recovery_set.empty());
  EXPECT_EQ(Positions(), (std::map<uint32_t, int>{{v_[0], 0}, {v_[1], 1}, {v_[2], 2}}));
  EXPECT_EQ(Listed(v_[0]), 1u);
}

TEST_F(RWMachineTest, TheReadWriteActionSettlesShardsAndFreesTheCommandSlots) {
  pg_->pg_gen = 9;
  Init(v_[0]).shard_fsm = ISS_DOWN;
  Init(v_[0]).pg_gen = 3;
  Init(v_[1]).shard_fsm = ISS_UPSL;
  Init(v_[2]).shard_fsm = ISS_UPCK;
  Init(v_[2]).pg_gen = 3;
  pg_->r_seal.valid = true;
  pg_->r_seal.task_id = 12;
  pg_->migration_check.valid = true;
  const uint32_t moving = world_.FreeVdisk(*pg_);
  world_.AddShard(*pg_, kMigrationShardFSM, moving, 1, MSS_UPMGR);

  PG_RWAction(pg_);
  EXPECT_EQ(Init(v_[0]).shard_fsm, ISS_DOWN);
  EXPECT_EQ(Init(v_[0]).pg_gen, 3u);
  EXPECT_EQ(Init(v_[1]).shard_fsm, ISS_UPED);
  EXPECT_EQ(Init(v_[1]).pg_gen, 9u);
  EXPECT_EQ(Init(v_[2]).shard_fsm, ISS_UPCK);
  EXPECT_TRUE(pg_->migration_set.empty());
  EXPECT_EQ(Listed(moving), 0u);
  for (uint32_t kind = kCmdSeal; kind < kCmdNone; ++kind) {
    EXPECT_FALSE(pg_->CommandSlot(kind)->valid) << kind;
  }
  EXPECT_EQ(pg_->r_seal.task_id, 12u);  // freed, not cleared
  std::ostringstream text;
  text << *pg_;
  EXPECT_EQ(text.str().find("task_id"), std::string::npos) << text.str();
  EXPECT_TRUE(world_.Take().internal.empty());
}

// The whole road with the read-write machine's actions: a dead vdisk's PG is
// sealed, given a replacement, back-filled and checked (the agents answering
// each command with success); the reconstruction then puts the replacement
// into the init set and the PG is read-write again, every shard up, the
// recovery set empty, the change published.
TEST_F(RWMachineTest, ADeadVdisksPGEndsReadWriteWithItsReplacementInTheInitSet) {
  const uint32_t lost = v_[0];
  const int lost_position = Init(lost).shard_pos;
  world_.disk_states.states[lost] = DiskDead;
  world_.pg().NotifyVdiskEvent(kTopoEventDead, lost);
  world_.timer.Advance(std::chrono::milliseconds(2000));  // the vdisk analysis
  world_.Settle();
  EXPECT_EQ(pg_->pg_fsm_table[kPGRWFSM], RW_C);
  uint32_t replacement = 0;
  for (int step = 0; step < 4 && pg_->pg_fsm_table[kPGRWFSM] != RW_W; ++step) {
    if (!pg_->recovery_set.empty()) replacement = pg_->recovery_set.begin()->first;
    for (size_t i : world_.commands.Unfinished()) world_.commands.Finish(i, false, 0);
    world_.Settle();
  }
  EXPECT_EQ(world_.commands.KindsOf(pg_->pg_id),
            (std::vector<PGCmdIdx>{kCmdSeal, kCmdBackfill, kCmdRecoverCheck}));
  EXPECT_EQ(pg_->pg_fsm_table[kPGRWFSM], RW_W);
  EXPECT_EQ(pg_->pg_fsm_table[kPGRecoverFSM], R_ACT);
  ASSERT_NE(replacement, 0u);
  EXPECT_TRUE(pg_->recovery_set.empty());
  EXPECT_EQ(Positions(),
            (std::map<uint32_t, int>{{v_[1], 1}, {v_[2], 2}, {replacement, lost_position}}));
  for (const auto& [vdisk, shard] : pg_->init_set) {
    EXPECT_EQ(shard->shard_fsm, ISS_UPED) << vdisk;
  }
  EXPECT_EQ(Listed(lost), 0u);
  EXPECT_EQ(Listed(replacement), 1u);
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(world_.maps.GetDBCDMapInfo(pool_, map));
  for (const ::store::DBPGInfo& stored : map.pgs_set()) {
    if (stored.pg_id() != pg_->pg_id) continue;
    EXPECT_EQ(stored.pg_fsm_table(kPGRWFSM), uint32_t(RW_W));
    EXPECT_EQ(stored.recovery_set_size(), 0);
    std::map<uint32_t, int> positions;
    for (const auto& shard : stored.init_set()) positions[shard.vdisk_id()] = int(shard.shard_pos());
    EXPECT_EQ(positions, Positions());
  }
  EXPECT_EQ(world_.throttle.Held(0), 0);
}

TEST(RWStateCountTest, EachStateCountsUnderItsName) {
  std::map<std::string, int32_t> counts;
  PGInfo pg;
  for (int32_t state : {int32_t(RW_W), int32_t(RW_W), int32_t(RW_C), int32_t(RW_W), 4}) {
    pg.pg_fsm_table[kPGRWFSM] = uint8_t(state);
    RWPGFsmHandler::GetInstance().RWStatePGCount(counts, &pg);
  }
  EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"read_write", 3}, {"reconstructing", 1}}));
  for (int32_t state : {int32_t(RW_R), int32_t(RW_U)}) {
    pg.pg_fsm_table[kPGRWFSM] = uint8_t(state);
    RWPGFsmHandler::GetInstance().RWStatePGCount(counts, &pg);
  }
  EXPECT_EQ(counts["read_only"], 1);
  EXPECT_EQ(counts["rw_uncertain"], 1);
}

}  // namespace
}  // namespace dovex::orvo::testing
