// The recovery and migration machines as the event cycle runs them: every
// handled cell, fed as a queued event, moves the PG to its next state and
// runs that state's action once; a sample of cells the machines do not
// handle is dropped without an action or a publication.
// The actions are probes here; what each action does is tested with the
// action. Also: which action each state has, and the status counters.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine_cells.h"
#include "machine_world.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using Action = void (*)(void*);

// The 28 handled cells of the recovery machine, then a sample of others.
const std::vector<MachineCell> kRecoveryCells = {
    {R_ACT, RE_DOWN, R_DGR}, {R_ACT, RE_DEAD, R_DGR}, {R_ACT, RE_CKRD, R_ACT},
    {R_DGR, RE_DOWN, R_DGR}, {R_DGR, RE_IVAL, R_UCT}, {R_DGR, RE_UP, R_DGR},
    {R_DGR, RE_DEAD, R_DGR}, {R_DGR, RE_STAT, R_SLG}, {R_SLG, RE_SELS, R_SLD},
    {R_SLG, RE_SELF, R_SLG}, {R_SLG, RE_IVAL, R_UCT}, {R_SLD, RE_IVAL, R_UCT},
    {R_SLD, RE_UP, R_SLD},   {R_SLD, RE_DEAD, R_SLD}, {R_SLD, RE_RCVS, R_RCV},
    {R_SLD, 13, R_WTD},      {R_SLD, RE_ACTV, R_ACT}, {R_UCT, RE_SELS, R_UCT},
    {R_UCT, RE_SELF, R_UCT}, {R_UCT, RE_UP, R_UCT},   {R_UCT, RE_FCSS, R_SLD},
    {R_UCT, RE_FCSF, R_UCT}, {R_RCV, RE_RCVR, R_SLD}, {R_WTD, RE_UP, R_SLD},
    {R_WTD, RE_DSKF, R_WTD}, {R_WTD, 7, R_BCF},       {R_BCF, RE_UP, R_SLD},
    {R_BCF, RE_BKFR, R_SLD},
    // not handled
    {R_ACT, RE_UP, -1},      {R_SLG, RE_UP, -1},      {R_RCV, RE_UP, -1},
    {R_RCV, RE_DOWN, -1},    {R_SLD, RE_DOWN, -1},    {R_SLD, 7, -1},
    {R_WTD, 13, -1},         {R_UCT, RE_IVAL, -1},    {R_WTD, RE_DEAD, -1},
    {R_BCF, RE_DSKF, -1},    {R_ACT, RE_ACTV, -1},
};

// The 10 handled cells of the migration machine, then a sample of others.
const std::vector<MachineCell> kMigrationCells = {
    {M_CMP, ME_STAT, M_SLG}, {M_CMP, ME_CKRD, M_CMP}, {M_SLG, ME_SELS, M_WKG},
    {M_SLG, ME_SELF, M_SLG}, {M_SLG, ME_CMP, M_CMP},  {M_WKG, ME_RET, M_CHK},
    {M_CHK, ME_REDO, M_WKG}, {M_CHK, ME_UP, M_CHK},   {M_CHK, ME_DEAD, M_CHK},
    {M_CHK, ME_CMP, M_CMP},
    // not handled
    {M_SLG, ME_STAT, -1},    {M_CMP, ME_UP, -1},      {M_WKG, ME_DEAD, -1},
    {M_WKG, ME_CMP, -1},     {M_SLG, ME_UP, -1},      {M_CMP, ME_RET, -1},
};

class MachinesTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = world_.AddPool(4, 3); }

  // Feeds each cell's event to PG pool.0; the number of cells handled.
  int RunCells(int32_t machine, int32_t event_machine, const std::vector<MachineCell>& cells) {
    return RunPGCells(world_, MakePGId(pool_, 0), machine, event_machine, cells);
  }

  MachineWorld world_;
  uint8_t pool_ = 0;
};

TEST_F(MachinesTest, RecoveryMachineTakesItsHandledCellsThroughTheEventCycle) {
  EXPECT_EQ(RunCells(kPGRecoverFSM, kEventRecoverPG, kRecoveryCells), 28);
}

TEST_F(MachinesTest, MigrationMachineTakesItsHandledCellsThroughTheEventCycle) {
  EXPECT_EQ(RunCells(kPGMigrationFSM, kEventMigrationPG, kMigrationCells), 10);
}

TEST(MachineActionsTest, EachStateHasItsAction) {
  InstalledMachineActions installed;
  const std::pair<int32_t, std::vector<Action>> machines[] = {
      {kPGRecoverFSM,
       {ACTIVEAction, DEGRADEAction, CHECK_SEALINGAction, CHECK_SEALEDAction, UNCERTAINAction,
        RECOVERYINGAction, WAIT_VDISKAction, BACK_FILLINGAction}},
      {kPGMigrationFSM,
       {MIGRATION_COMPLETEDAction, MIGRATION_SEALINGAction, MIGRATION_WORKINGAction,
        MIGRATION_CHECKAction}},
  };
  for (const auto& [machine, actions] : machines) {
    ASSERT_EQ(actions.size(), g_PG_desc[machine].state_cnt);
    for (size_t s = 0; s < actions.size(); ++s) {
      const Action* held = PGStateActions(machine)[s].target<Action>();
      ASSERT_NE(held, nullptr) << g_PG_desc[machine].state_name[s];
      EXPECT_EQ(*held, actions[s]) << g_PG_desc[machine].state_name[s];
    }
  }
}

TEST(MachineCountersTest, StatesCountUnderTheirNamesAndRestingStatesNotAtAll) {
  std::map<std::string, int32_t> counts;
  PGInfo pg;
  auto count = [&](int32_t recover, int32_t migration) {
    pg.pg_fsm_table[kPGRecoverFSM] = uint8_t(recover);
    pg.pg_fsm_table[kPGMigrationFSM] = uint8_t(migration);
    RecoverPGFsmHandler::GetInstance().RecoverStatePGCount(counts, &pg);
    MigrationPGFsmHandler::GetInstance().MigrationStatePGCount(counts, &pg);
  };
  count(R_ACT, M_CMP);  // a new PG: nothing
  EXPECT_TRUE(counts.empty());
  for (int32_t s = R_DGR; s <= R_BCF; ++s) count(s, M_CMP);
  count(R_WTD, M_SLG);
  count(R_ACT, M_WKG);
  count(R_BCF, M_CHK);
  count(9, 4);  // outside both machines
  EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"recover_degrade", 1},
                                                    {"recover_sealing", 1},
                                                    {"recover_sealed", 1},
                                                    {"recover_uncertain", 1},
                                                    {"recovering", 1},
                                                    {"recover_wait_disk", 2},
                                                    {"recover_backfilling", 2},
                                                    {"migration_sealing", 1},
                                                    {"migration_working", 1},
                                                    {"migration_check", 1}}));
}

}  // namespace
}  // namespace dovex::orvo::testing
