// The scrub machine: every handled cell through the event cycle, the
// requests its actions make of the command layer, the decision after a
// finished scrub, and the count of scrubbing PGs.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "machine_cells.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/scrub_fsm.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using ScrubCall = RecordingPGCommands::ScrubCall;
using Calls = std::vector<std::pair<ScrubCall, uint32_t>>;

// The 19 handled cells, then a sample of others.
const std::vector<MachineCell> kScrubCells = {
    {S_CMP, SE_PFSC, S_WSCH},    {S_CMP, SE_PFRP, S_WRSCH},   {S_WSCH, SE_TSCH, S_SRUN},
    {S_WSCH, SE_RSET, S_CMP},    {S_SRUN, SE_TFAI, S_WRSCR},  {S_SRUN, SE_TCMP, S_SCMP},
    {S_SRUN, SE_RSET, S_CMP},    {S_SCMP, SE_TCMP, S_CMP},    {S_SCMP, SE_PFRP, S_WRSCH},
    {S_SCMP, SE_RSET, S_CMP},    {S_WRSCH, SE_TSCH, S_RPRUN}, {S_WRSCH, SE_RSET, S_CMP},
    {S_RPRUN, SE_TFAI, S_WRREP}, {S_RPRUN, SE_TCMP, S_CMP},   {S_RPRUN, SE_RSET, S_CMP},
    {S_WRSCR, SE_TSCH, S_SRUN},  {S_WRSCR, SE_RSET, S_CMP},   {S_WRREP, SE_TSCH, S_RPRUN},
    {S_WRREP, SE_RSET, S_CMP},
    // not handled: planning only from rest, no reset at rest, no slot while running
    {S_WSCH, SE_PFSC, -1},       {S_WRSCR, SE_PFRP, -1},      {S_CMP, SE_RSET, -1},
    {S_CMP, SE_TSCH, -1},        {S_SRUN, SE_TSCH, -1},       {S_SCMP, SE_TSCH, -1},
    {S_RPRUN, SE_TSCH, -1},      {S_CMP, SE_TCMP, -1},        {S_WSCH, SE_TFAI, -1},
};

// The scrub machine's actions for the life of the object.
class InstalledScrubActions {
 public:
  InstalledScrubActions() { InstallScrubPGActions(); }
  ~InstalledScrubActions() {
    for (uint32_t s = 0; s < kPGSStateCnt; ++s) PGStateActions(kPGScrubFSM)[s] = nullptr;
  }
};

// Sets qn_auto_repair_after_scrub for the life of the object.
class AutoRepair {
 public:
  explicit AutoRepair(bool on) { SetOption("qn_auto_repair_after_scrub", on ? "true" : "false"); }
  ~AutoRepair() { SetOption("qn_auto_repair_after_scrub", "false"); }
};

class ScrubMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = world_.AddPool(4, 3);
    pg_ = &world_.PG(MakePGId(pool_, 0));
  }
  // Moves the PG from `state` by `event` through the cycles; the scrub
  // requests made meanwhile.
  Calls Feed(int32_t state, int32_t event) {
    pg_->pg_fsm_table[kPGScrubFSM] = uint8_t(state);
    world_.commands.Clear();
    world_.queue().PoolPGExternEventNotify(pg_->pg_id, kEventScrubPG, event);
    world_.Settle();
    return world_.commands.ScrubCalls();
  }
  int32_t State() const { return pg_->pg_fsm_table[kPGScrubFSM]; }

  MachineWorld world_;
  InstalledScrubActions actions_;
  uint8_t pool_ = 0;
  PGInfo* pg_ = nullptr;
};

TEST_F(ScrubMachineTest, TakesItsHandledCellsThroughTheEventCycle) {
  EXPECT_EQ(RunPGCells(world_, pg_->pg_id, kPGScrubFSM, kEventScrubPG, kScrubCells), 19);
}

TEST_F(ScrubMachineTest, TheRunningStatesStartTheirCommandAndTheOthersDropTheContext) {
  const uint32_t id = pg_->pg_id;
  // A slot starts the kind of command the PG waits for.
  EXPECT_EQ(Feed(S_WSCH, SE_TSCH), (Calls{{ScrubCall::kScrub, id}}));
  EXPECT_EQ(Feed(S_WRSCR, SE_TSCH), (Calls{{ScrubCall::kScrub, id}}));
  EXPECT_EQ(Feed(S_WRSCH, SE_TSCH), (Calls{{ScrubCall::kRepair, id}}));
  EXPECT_EQ(Feed(S_WRREP, SE_TSCH), (Calls{{ScrubCall::kRepair, id}}));
  EXPECT_EQ(State(), S_RPRUN);
  // Failures park the PG; a reset brings it to rest; each drops the context.
  EXPECT_EQ(Feed(S_SRUN, SE_TFAI), (Calls{{ScrubCall::kDropContext, id}}));
  EXPECT_EQ(State(), S_WRSCR);
  EXPECT_EQ(Feed(S_RPRUN, SE_TFAI), (Calls{{ScrubCall::kDropContext, id}}));
  EXPECT_EQ(State(), S_WRREP);
  EXPECT_EQ(Feed(S_RPRUN, SE_RSET), (Calls{{ScrubCall::kDropContext, id}}));
  EXPECT_EQ(State(), S_CMP);
  EXPECT_EQ(Feed(S_CMP, SE_PFSC), (Calls{{ScrubCall::kDropContext, id}}));
  EXPECT_EQ(State(), S_WSCH);
  EXPECT_EQ(Feed(S_CMP, SE_PFRP), (Calls{{ScrubCall::kDropContext, id}}));
  EXPECT_EQ(State(), S_WRSCH);
  // A finished repair goes straight back to rest.
  EXPECT_EQ(Feed(S_RPRUN, SE_TCMP), (Calls{{ScrubCall::kDropContext, id}}));
  EXPECT_EQ(State(), S_CMP);
}

TEST_F(ScrubMachineTest, AFinishedScrubEndsOrPlansARepairAsConfigured) {
  const uint32_t id = pg_->pg_id;
  // S_SCMP decides in the next cycle: S_CMP, each state dropping the context.
  EXPECT_EQ(Feed(S_SRUN, SE_TCMP),
            (Calls{{ScrubCall::kDropContext, id}, {ScrubCall::kDropContext, id}}));
  EXPECT_EQ(State(), S_CMP);
  {
    AutoRepair on(true);
    EXPECT_EQ(Feed(S_SRUN, SE_TCMP),
              (Calls{{ScrubCall::kDropContext, id}, {ScrubCall::kDropContext, id}}));
    EXPECT_EQ(State(), S_WRSCH);
  }
  // The decision is queued internally, for the PG's next cycle.
  pg_->pg_fsm_table[kPGScrubFSM] = S_SCMP;
  ScrubCompleteAction(pg_);
  EXPECT_EQ(world_.Take().internal,
            std::vector<QNEventType>{PGEvent(id, kEventScrubPG, SE_TCMP)});
}

TEST_F(ScrubMachineTest, WithoutACommandLayerAScrubFailsAndWaitsForItsRetry) {
  world_.pg().SetCommandLayer(nullptr);
  Feed(S_WSCH, SE_TSCH);
  EXPECT_EQ(State(), S_WRSCR);
  Feed(S_WRREP, SE_TSCH);
  EXPECT_EQ(State(), S_WRREP);
}

TEST(ScrubStateCountTest, EveryStateButRestCountsAsScrubbing) {
  std::map<std::string, int32_t> counts;
  PGInfo pg;
  ScrubPGFsmHandler::GetInstance().ScrubStatePGCount(counts, &pg);
  EXPECT_TRUE(counts.empty());
  for (int32_t state = S_WSCH; state <= S_WRREP; ++state) {
    pg.pg_fsm_table[kPGScrubFSM] = uint8_t(state);
    ScrubPGFsmHandler::GetInstance().ScrubStatePGCount(counts, &pg);
  }
  EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"scrubbing", 7}}));
}

}  // namespace
}  // namespace dovex::orvo::testing
