// Every cell of the seven machines, run through their handlers: the expected
// tables are written as the machines' state x event matrices ("-" for an
// event the state does not handle), independently of the code's lists.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_type.h"
#include "store/master/quarnel/pg_management/shard_fsm.h"

namespace dovex::orvo::store::qn {
namespace {

// One row per state, in state order: the next state's name per event, or "-".
using Matrix = std::vector<std::string>;

// The linear search returns the row index of the first state with that name. An unknown name
// yields -1, the same value that marks an unhandled cell, so the failure is recorded here;
// otherwise a misspelt cell could pass for a "-".
int StateNumber(const FsmDesc& desc, const std::string& name) {
  for (uint32_t s = 0; s < desc.state_cnt; ++s) {
    if (name == desc.state_name[s]) return int(s);
  }
  ADD_FAILURE() << "no state " << name << " in " << desc.fsm_name;
  return -1;
}

// (state, event) -> expected next state or -1, from the matrix.
std::vector<std::vector<int>> Expected(const FsmDesc& desc, const Matrix& rows) {
  // This check does not end the function, so the loop below tests both limits: a missing row keeps
  // its -1 cells and an extra row is not read.
  EXPECT_EQ(rows.size(), desc.state_cnt) << desc.fsm_name;
  // Every cell starts as unhandled, so "-" needs no branch of its own; only a named state
  // overwrites the -1.
  std::vector<std::vector<int>> next(desc.state_cnt, std::vector<int>(desc.event_cnt, -1));
  for (uint32_t s = 0; s < rows.size() && s < desc.state_cnt; ++s) {
    std::istringstream cells(rows[s]);
    std::string cell;
    uint32_t e = 0;
    // Cells are split on whitespace, so the column alignment in the matrices is for readers only.
    // The counter also advances past the last event without storing anything, which lets the check
    // after the loop report a row that is too long as well as one that is too short.
    while (cells >> cell) {
      if (e < desc.event_cnt && cell != "-") next[s][e] = StateNumber(desc, cell);
      ++e;
    }
    EXPECT_EQ(e, desc.event_cnt) << desc.fsm_name << " row " << s;
  }
  return next;
}

// Runs every (state, event) through `can` and `run` and compares with the
// matrix; returns the number of handled cells.
template <class Can, class Run>
int CheckMachine(const FsmDesc& desc, const Matrix& rows, Can can, Run run) {
  // Both callables get the start state with each call and must put the object into it themselves,
  // because a run for one cell may have moved the object before the next cell is tried.
  const auto next = Expected(desc, rows);
  int handled = 0;
  for (uint32_t s = 0; s < desc.state_cnt; ++s) {
    for (uint32_t e = 0; e < desc.event_cnt; ++e) {
      const int expected = next[s][e];
      // The event number is part of the trace because names need not be unique: the recovery
      // machine prints RE_DSKR for both event 7 and event 13.
      SCOPED_TRACE(std::string(desc.fsm_name) + " " + desc.state_name[s] + " + " +
                   desc.event_name[e] + " (" + std::to_string(e) + ")");
      EXPECT_EQ(can(int(s), int(e)), expected >= 0);
      // An unhandled event must leave the state as it was. In the first row of the read-write
      // matrix, event 1 is "-", so the expected value is -1, the query must answer false and the
      // run must still end in state 0.
      EXPECT_EQ(run(int(s), int(e)), expected >= 0 ? expected : int(s));
      // This counts what the matrix says, not what the handler did. The total each test states
      // therefore guards the matrix itself: a cell dropped or added by mistake changes the number.
      handled += expected >= 0;
    }
  }
  return handled;
}

// The handler's own index picks both the description and the byte of the PG's table that is
// driven, so the two cannot diverge.
int CheckPGMachine(PGFsmHandler& handler, const Matrix& rows) {
  const int32_t machine = handler.fsm_idx();
  PGInfo pg;
  auto set = [&](int s) {
    // Even indexes hold 3 and odd ones 7, and the loop after the run expects exactly this pattern.
    // The whole table is rewritten for each call, so no cell depends on an earlier one.
    pg.pg_fsm_table = {3, 7, 3, 7};  // other machines' bytes must not move
    pg.pg_fsm_table[machine] = uint8_t(s);
  };
  return CheckMachine(
      g_PG_desc[machine], rows,
      [&](int s, int e) { set(s); return handler.PGFsmCanEventBeHandled(&pg, e); },
      [&](int s, int e) {
        set(s);
        handler.PGFsmRun(&pg, e);
        for (int32_t other = 0; other < kPGFSMCnt; ++other) {
          if (other != machine) {
            EXPECT_EQ(pg.pg_fsm_table[other], other % 2 == 0 ? 3 : 7);
          }
        }
        return int(pg.pg_fsm_table[machine]);
      });
}

int CheckShardMachine(ShardFsmHandler& handler, uint32_t machine, const Matrix& rows) {
  // One shard serves all cells; only its state byte is reset before each query and each run. The
  // machine number given here must belong to the handler passed in, as it also selects the
  // description.
  ShardInfo shard(5, MakePGId(1, 1), 1, 0, uint8_t(machine), 0, 0, 0);
  return CheckMachine(
      g_shard_desc[machine], rows,
      [&](int s, int e) { shard.shard_fsm = uint8_t(s); return handler.ShardFsmCanEventBeHandled(&shard, e); },
      [&](int s, int e) {
        shard.shard_fsm = uint8_t(s);
        handler.ShardFsmRun(&shard, e);
        return int(shard.shard_fsm);
      });
}

TEST(FsmTablesTest, ReadWriteMachine) {
  //                 RS     RC     MS     MC     BSL    SRW    RRS    WKG
  const Matrix rows = {"RW_R   -      RW_C   -      -      -      -      -",
                       "-      -      -      -      RW_U   -      -      RW_C",
                       "-      -      -      -      -      -      RW_C   -",
                       "-      RW_C   -      RW_C   RW_U   RW_W   -      -"};
  EXPECT_EQ(CheckPGMachine(RWPGFsmHandler::GetInstance(), rows), 9);
}

// 8 states by 17 events make 136 cells, of which 28 are handled. Columns are matched by position,
// so the two DSKR columns must stay at 7 and 13.
TEST(FsmTablesTest, RecoveryMachine) {
  // Events 0..16: DOWN SELS SELF IVAL UP DEAD DSKF DSKR(7) BKFR RCVR FCSS FCSF
  // RCVS DSKR(13) ACTV STAT CKRD.
  const Matrix rows = {
      "R_DGR -     -     -     -     R_DGR -     -     -     -     -     -     -     -     -     -     R_ACT",
      "R_DGR -     -     R_UCT R_DGR R_DGR -     -     -     -     -     -     -     -     -     R_SLG -",
      "-     R_SLD R_SLG R_UCT -     -     -     -     -     -     -     -     -     -     -     -     -",
      "-     -     -     R_UCT R_SLD R_SLD -     -     -     -     -     -     R_RCV R_WTD R_ACT -     -",
      "-     R_UCT R_UCT -     R_UCT -     -     -     -     -     R_SLD R_UCT -     -     -     -     -",
      "-     -     -     -     -     -     -     -     -     R_SLD -     -     -     -     -     -     -",
      "-     -     -     -     R_SLD -     R_WTD R_BCF -     -     -     -     -     -     -     -     -",
      "-     -     -     -     R_SLD -     -     -     R_SLD -     -     -     -     -     -     -     -"};
  EXPECT_EQ(CheckPGMachine(RecoverPGFsmHandler::GetInstance(), rows), 28);
}

// The names are equal, so only the number tells these events apart. The walk shows that they are
// not interchangeable: R_SLD refuses 7 and takes 13 to R_WTD, which refuses 13 and takes 7 to
// R_BCF.
TEST(FsmTablesTest, RecoveryEventsSevenAndThirteenAreDistinctAlthoughAlike) {
  EXPECT_STREQ(g_PG_desc[kPGRecoverFSM].event_name[RE_DSKR_ASSIGNED], "RE_DSKR");
  EXPECT_STREQ(g_PG_desc[kPGRecoverFSM].event_name[RE_DSKR_NEEDED], "RE_DSKR");
  auto& recovery = RecoverPGFsmHandler::GetInstance();
  PGInfo pg;
  pg.pg_fsm_table[kPGRecoverFSM] = R_SLD;
  EXPECT_FALSE(recovery.PGFsmCanEventBeHandled(&pg, 7));
  recovery.PGFsmRun(&pg, 13);
  EXPECT_EQ(pg.pg_fsm_table[kPGRecoverFSM], R_WTD);
  EXPECT_FALSE(recovery.PGFsmCanEventBeHandled(&pg, 13));
  recovery.PGFsmRun(&pg, 7);
  EXPECT_EQ(pg.pg_fsm_table[kPGRecoverFSM], R_BCF);
}

TEST(FsmTablesTest, MigrationMachine) {
  //                 STAT   SELS   SELF   REDO   RET    UP     DEAD   CMP    CKRD
  const Matrix rows = {"M_SLG  -      -      -      -      -      -      -      M_CMP",
                       "-      M_WKG  M_SLG  -      -      -      -      M_CMP  -",
                       "-      -      -      -      M_CHK  -      -      -      -",
                       "-      -      -      M_WKG  -      M_CHK  M_CHK  M_CMP  -"};
  EXPECT_EQ(CheckPGMachine(MigrationPGFsmHandler::GetInstance(), rows), 10);
}

// The last column is handled in each state but the first, and leads to S_CMP from all of them.
TEST(FsmTablesTest, ScrubMachine) {
  //                 TSCH     TFAI     TCMP    PFSC    PFRP     RSET
  const Matrix rows = {"-        -        -       S_WSCH  S_WRSCH  -",
                       "S_SRUN   -        -       -       -        S_CMP",
                       "-        S_WRSCR  S_SCMP  -       -        S_CMP",
                       "-        -        S_CMP   -       S_WRSCH  S_CMP",
                       "S_RPRUN  -        -       -       -        S_CMP",
                       "-        S_WRREP  S_CMP   -       -        S_CMP",
                       "S_SRUN   -        -       -       -        S_CMP",
                       "S_RPRUN  -        -       -       -        S_CMP"};
  EXPECT_EQ(CheckPGMachine(ScrubPGFsmHandler::GetInstance(), rows), 19);
}

// The third and seventh states handle nothing but FU, so UP, DW and DD must leave them unchanged.
TEST(FsmTablesTest, InitShardMachine) {
  //                 UP        DW        DD        SS        FU        CS        RS
  const Matrix rows = {"-         ISS_DOWN  ISS_DEAD  ISS_UPSL  -         -         -",
                       "ISS_UPIG  -         ISS_DEAD  -         ISS_UPIG  -         -",
                       "-         -         -         -         ISS_UPIG  -         -",
                       "-         ISS_DOWN  ISS_DEAD  ISS_UPCK  -         -         ISS_UPCK",
                       "-         ISS_DWSL  ISS_DDSL  -         -         -         -",
                       "ISS_UPSL  -         ISS_DDSL  -         ISS_UPSL  -         -",
                       "-         -         -         -         ISS_UPSL  -         -",
                       "-         ISS_DOWN  ISS_DEAD  -         -         ISS_UPSL  -"};
  EXPECT_EQ(CheckShardMachine(InitShardFsmHandler::GetInstance(), kInitShardFSM, rows), 20);
}

TEST(FsmTablesTest, RecoveryShardMachine) {
  //                 UP        DW        DD        RS        FU
  const Matrix rows = {"-         RSS_DWRG  RSS_DDRG  RSS_UPRD  -",
                       "RSS_UPRG  -         RSS_DDRG  RSS_DWRD  -",
                       "-         -         -         RSS_DDRD  -",
                       "-         RSS_DWRD  RSS_DDRD  -         -",
                       "RSS_UPRD  -         RSS_DDRD  -         -",
                       "-         -         -         -         RSS_UPRD"};
  EXPECT_EQ(CheckShardMachine(RecoverShardFsmHandler::GetInstance(), kRecoveryShardFSM, rows),
            12);
}

// The third row is all "-": once in that state, no event of this machine moves the shard, and the
// check expects all five to be refused. The recovery shard machine differs here, as its third
// state still handles RS.
TEST(FsmTablesTest, MigrationShardMachine) {
  //                 UP         DW         DD         MS         FU
  const Matrix rows = {"-          MSS_DWMGR  MSS_DDMGR  MSS_UPCMP  -",
                       "MSS_UPMGR  -          MSS_DDMGR  MSS_DWCMP  -",
                       "-          -          -          -          -",
                       "-          MSS_DWCMP  MSS_DDCMP  -          -",
                       "MSS_UPCMP  -          MSS_DDCMP  -          -",
                       "-          -          -          -          MSS_UPCMP"};
  EXPECT_EQ(
      CheckShardMachine(MigrationShardFsmHandler::GetInstance(), kMigrationShardFSM, rows), 11);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
