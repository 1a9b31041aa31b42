// The three shard machines as the event cycle runs them: every handled cell,
// queued as a vdisk analysis or a command completion queues it, moves its
// shard; a sample of cells the machines do not handle is dropped. And the
// init machine's one action: a shard going down records its PG's generation.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "machine_cells.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/init_shard_fsm.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

// The 20 handled cells of the init shard machine, then a sample of others.
const std::vector<MachineCell> kInitShardCells = {
    {ISS_UPED, ISE_DW, ISS_DOWN}, {ISS_UPED, ISE_DD, ISS_DEAD}, {ISS_UPED, ISE_SS, ISS_UPSL},
    {ISS_DOWN, ISE_UP, ISS_UPIG}, {ISS_DOWN, ISE_DD, ISS_DEAD}, {ISS_DOWN, ISE_FU, ISS_UPIG},
    {ISS_DEAD, ISE_FU, ISS_UPIG}, {ISS_UPIG, ISE_DW, ISS_DOWN}, {ISS_UPIG, ISE_DD, ISS_DEAD},
    {ISS_UPIG, ISE_SS, ISS_UPCK}, {ISS_UPIG, ISE_RS, ISS_UPCK}, {ISS_UPSL, ISE_DW, ISS_DWSL},
    {ISS_UPSL, ISE_DD, ISS_DDSL}, {ISS_DWSL, ISE_UP, ISS_UPSL}, {ISS_DWSL, ISE_DD, ISS_DDSL},
    {ISS_DWSL, ISE_FU, ISS_UPSL}, {ISS_DDSL, ISE_FU, ISS_UPSL}, {ISS_UPCK, ISE_DW, ISS_DOWN},
    {ISS_UPCK, ISE_DD, ISS_DEAD}, {ISS_UPCK, ISE_CS, ISS_UPSL},
    // not handled: a dead shard returns only by force; the inert cells
    {ISS_DEAD, ISE_UP, -1},       {ISS_DEAD, ISE_SS, -1},       {ISS_DDSL, ISE_CS, -1},
    {ISS_DDSL, ISE_RS, -1},       {ISS_DDSL, ISE_UP, -1},       {ISS_UPED, ISE_UP, -1},
    {ISS_UPED, ISE_FU, -1},       {ISS_UPSL, ISE_SS, -1},       {ISS_UPCK, ISE_SS, -1},
    {ISS_UPIG, ISE_CS, -1},       {ISS_DOWN, ISE_DW, -1},
};

// The 12 handled cells of the recovery shard machine, then a sample.
const std::vector<MachineCell> kRecoveryShardCells = {
    {RSS_UPRG, RSE_DW, RSS_DWRG}, {RSS_UPRG, RSE_DD, RSS_DDRG}, {RSS_UPRG, RSE_RS, RSS_UPRD},
    {RSS_DWRG, RSE_UP, RSS_UPRG}, {RSS_DWRG, RSE_DD, RSS_DDRG}, {RSS_DWRG, RSE_RS, RSS_DWRD},
    {RSS_DDRG, RSE_RS, RSS_DDRD}, {RSS_UPRD, RSE_DW, RSS_DWRD}, {RSS_UPRD, RSE_DD, RSS_DDRD},
    {RSS_DWRD, RSE_UP, RSS_UPRD}, {RSS_DWRD, RSE_DD, RSS_DDRD}, {RSS_DDRD, RSE_FU, RSS_UPRD},
    // not handled: force-up only after a dead success; a second success
    {RSS_UPRG, RSE_FU, -1},       {RSS_DDRG, RSE_FU, -1},       {RSS_DDRG, RSE_UP, -1},
    {RSS_UPRD, RSE_RS, -1},       {RSS_DDRD, RSE_UP, -1},       {RSS_DWRD, RSE_RS, -1},
};

// The 11 handled cells of the migration shard machine, then a sample.
const std::vector<MachineCell> kMigrationShardCells = {
    {MSS_UPMGR, MSE_DW, MSS_DWMGR}, {MSS_UPMGR, MSE_DD, MSS_DDMGR},
    {MSS_UPMGR, MSE_MS, MSS_UPCMP}, {MSS_DWMGR, MSE_UP, MSS_UPMGR},
    {MSS_DWMGR, MSE_DD, MSS_DDMGR}, {MSS_DWMGR, MSE_MS, MSS_DWCMP},
    {MSS_UPCMP, MSE_DW, MSS_DWCMP}, {MSS_UPCMP, MSE_DD, MSS_DDCMP},
    {MSS_DWCMP, MSE_UP, MSS_UPCMP}, {MSS_DWCMP, MSE_DD, MSS_DDCMP},
    {MSS_DDCMP, MSE_FU, MSS_UPCMP},
    // not handled: a shard dead before its move takes nothing, force-up included
    {MSS_DDMGR, MSE_MS, -1},        {MSS_DDMGR, MSE_FU, -1},        {MSS_DDMGR, MSE_UP, -1},
    {MSS_UPCMP, MSE_MS, -1},        {MSS_UPMGR, MSE_FU, -1},
};

// The init machine's action over the world's registry, for the life of the
// object.
class InstalledInitShardAction {
 public:
  explicit InstalledInitShardAction(PGMgt& registry) { InstallInitShardActions(registry); }
  ~InstalledInitShardAction() { ShardStateActions(kInitShardFSM)[ISS_DOWN] = nullptr; }
};

class ShardMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = world_.AddPool(4, 3);
    pg_ = &world_.PG(MakePGId(pool_, 0));
  }

  MachineWorld world_;
  InstalledInitShardAction action_{world_.pg()};
  uint8_t pool_ = 0;
  PGInfo* pg_ = nullptr;
};

TEST_F(ShardMachinesTest, InitShardMachineTakesItsHandledCellsThroughTheEventCycle) {
  const uint32_t vdisk = world_.InitVdisks(*pg_)[0];
  EXPECT_EQ(RunShardCells(world_, *pg_, kInitShardFSM, vdisk, kInitShardCells), 20);
}

TEST_F(ShardMachinesTest, RecoveryShardMachineTakesItsHandledCellsThroughTheEventCycle) {
  const uint32_t vdisk = world_.FreeVdisk(*pg_);
  world_.AddShard(*pg_, kRecoveryShardFSM, vdisk, 0, RSS_UPRG);
  EXPECT_EQ(RunShardCells(world_, *pg_, kRecoveryShardFSM, vdisk, kRecoveryShardCells), 12);
}

TEST_F(ShardMachinesTest, MigrationShardMachineTakesItsHandledCellsThroughTheEventCycle) {
  const uint32_t vdisk = world_.FreeVdisk(*pg_);
  world_.AddShard(*pg_, kMigrationShardFSM, vdisk, 0, MSS_UPMGR);
  EXPECT_EQ(RunShardCells(world_, *pg_, kMigrationShardFSM, vdisk, kMigrationShardCells), 11);
}

TEST_F(ShardMachinesTest, OnlyTheInitMachinesDownStateHasAnAction) {
  for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
    for (uint32_t s = 0; s < g_shard_desc[set].state_cnt; ++s) {
      EXPECT_EQ(bool(ShardStateActions(set)[s]), set == kInitShardFSM && s == ISS_DOWN)
          << g_shard_desc[set].fsm_name << " " << g_shard_desc[set].state_name[s];
    }
  }
}

// A vdisk going down queues the shard's ISE_DW with the recovery machine's
// RE_DOWN; after the move the shard carries the PG's generation of that
// moment, whatever it carried before. Shards in other states keep theirs.
TEST_F(ShardMachinesTest, AShardGoingDownRecordsItsPGsGeneration) {
  const std::vector<uint32_t> v = world_.InitVdisks(*pg_);
  pg_->pg_gen = 41;
  for (auto& [vdisk, shard] : pg_->init_set) shard->pg_gen = 7;
  world_.disk_states.states[v[0]] = DiskDown;
  world_.pg().NotifyVdiskEvent(kTopoEventDown, v[0]);
  world_.timer.Advance(std::chrono::milliseconds(2000));  // the vdisk analysis
  world_.Settle();
  EXPECT_EQ(pg_->init_set.at(v[0])->shard_fsm, ISS_DOWN);
  // The PG's generation steps at each publication that shows a change; the
  // shard took the one of its action's moment.
  EXPECT_GT(pg_->init_set.at(v[0])->pg_gen, 41u);
  EXPECT_LE(pg_->init_set.at(v[0])->pg_gen, pg_->pg_gen);
  EXPECT_EQ(pg_->init_set.at(v[1])->pg_gen, 7u);
  EXPECT_EQ(pg_->init_set.at(v[2])->pg_gen, 7u);
}

TEST(InitShardActionTest, AShardWhosePGIsGoneIsLeftAsItIs) {
  MachineWorld world;
  ShardInfo shard(5, MakePGId(9, 9), 3, ISS_DOWN, kInitShardFSM, 0, 0, 0);
  InitShardState_DOWNAction(world.pg(), &shard);
  EXPECT_EQ(shard.pg_gen, 3u);
}

}  // namespace
}  // namespace dovex::orvo::testing
