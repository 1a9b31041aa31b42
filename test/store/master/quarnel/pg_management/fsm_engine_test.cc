// The engine's checks and its action runs, and the PG machine driver's
// epoch and checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/logger.h"
#include "log_test_support.h"
#include "store/master/quarnel/pg_management/fsm_tables.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {
namespace {

// A two-state machine: event 0 moves 0 -> 1, event 1 keeps 1 in 1.
constexpr FsmTransition kToy[] = {{0, 0, 1}, {1, 1, 1}};
constexpr auto kToyTable = ExpandTransitions<2, 2>(kToy);

struct Toy {
  int32_t state = 0;
  std::vector<int32_t> actions_run;  // states whose action ran
  int sets = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : engine_(kToyTable.data(), actions_,
                [](void* o, int32_t s) { auto* t = static_cast<Toy*>(o); t->state = s; ++t->sets; },
                [](void* o) { return static_cast<Toy*>(o)->state; }, 2, 2, "toy") {
    actions_[0] = [](void* o) { static_cast<Toy*>(o)->actions_run.push_back(0); };
  }

  FsmAction actions_[2];  // state 1 has no action
  FSMHandler engine_;
  Toy toy_;
};

TEST_F(EngineTest, OutOfRangeArgumentsAreRefusedWithoutChange) {
  EXPECT_FALSE(engine_.CanEventBeHandled(&toy_, -1));
  EXPECT_FALSE(engine_.CanEventBeHandled(&toy_, 2));
  EXPECT_FALSE(engine_.CanEventBeHandled(nullptr, 0));
  engine_.FSMRun(&toy_, 2);
  engine_.FSMSet(&toy_, 2);
  EXPECT_EQ(toy_.sets, 0);
  toy_.state = 5;
  EXPECT_FALSE(engine_.CanEventBeHandled(&toy_, 0));
  engine_.FSMRun(&toy_, 0);
  engine_.FSMExecAction(&toy_);
  EXPECT_EQ(toy_.sets, 0);
  EXPECT_TRUE(toy_.actions_run.empty());
}

TEST_F(EngineTest, RunMovesOnlyHandledCellsAndRunsNoAction) {
  engine_.FSMRun(&toy_, 1);  // not handled in state 0
  EXPECT_EQ(toy_.state, 0);
  EXPECT_EQ(toy_.sets, 0);
  engine_.FSMRun(&toy_, 0);
  EXPECT_EQ(toy_.state, 1);
  engine_.FSMRun(&toy_, 1);  // handled, same state: the setter runs again
  EXPECT_EQ(toy_.sets, 2);
  EXPECT_TRUE(toy_.actions_run.empty());
}

TEST_F(EngineTest, CombinedOperationsRunTheActionOfTheResultingState) {
  engine_.FSMRunExecAction(&toy_, 1);  // not handled: the unchanged state's action runs
  engine_.FSMSetExecAction(&toy_, 7);  // refused: state 0's action runs again
  EXPECT_EQ(toy_.actions_run, (std::vector<int32_t>{0, 0}));
}

TEST_F(EngineTest, AStateWithoutActionSaysSoOnce) {
  testing::LogCapture capture;
  Logger::SetCoreSeverityLvl(logger::debug);
  toy_.state = 1;
  engine_.FSMExecAction(&toy_);
  engine_.FSMExecAction(&toy_);
  Logger::SetCoreSeverityLvl(logger::info);
  int said = 0;
  for (const auto& record : capture.Records()) {
    said += record.message.find("FSM(toy) state 1 has no action.") != std::string::npos;
  }
  EXPECT_EQ(said, 1);
  EXPECT_TRUE(toy_.actions_run.empty());
}

TEST(PGFsmHandlerTest, ActionRunRaisesEpochEvenWithoutAnAction) {
  PGInfo pg;
  RecoverPGFsmHandler::GetInstance().PGFsmExecAction(&pg);
  MigrationPGFsmHandler::GetInstance().PGFsmExecAction(&pg);
  EXPECT_EQ(pg.epoch, 2u);
}

// Each line prints the whole PG, and one update task can move tens of
// thousands of PGs: the machine's lines are debug records, none at info.
TEST(PGFsmHandlerTest, EventsAndStateChangesAreLoggedAtDebugOnly) {
  Logger::SetCoreSeverityLvl(logger::trace);
  testing::LogCapture capture;
  PGInfo pg;
  RWPGFsmHandler::GetInstance().PGFsmRun(&pg, RWE_SRW);
  RWPGFsmHandler::GetInstance().PGFsmRun(&pg, RWE_RS);
  std::vector<std::string> debug;
  for (const auto& record : capture.Records()) {
    if (record.message.find("PG FSM: ") == std::string::npos) continue;
    EXPECT_EQ(record.severity, int(logger::debug)) << record.message;
    if (record.severity == int(logger::debug)) debug.push_back(record.message);
  }
  auto logged = [&](const std::string& text) {
    return std::any_of(debug.begin(), debug.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("PG FSM: RW-PG,  PG: {id=0.0"));
  EXPECT_TRUE(logged(", trigger_event(RWE_SRW), start."));
  EXPECT_TRUE(logged(", trigger_event(RWE_RS), end."));
  EXPECT_TRUE(logged(", set to new state(RW_R)."));
  EXPECT_EQ(pg.pg_fsm_table[kPGRWFSM], RW_R);
}

TEST(PGFsmHandlerDeathTest, EventOutsideTheMachineStops) {
  PGInfo pg;
  EXPECT_DEATH(RWPGFsmHandler::GetInstance().PGFsmRun(&pg, 8), "PGFsmRun");
  EXPECT_DEATH(RWPGFsmHandler::GetInstance().PGFsmRun(&pg, -1), "PGFsmRun");
  EXPECT_FALSE(RWPGFsmHandler::GetInstance().PGFsmCanEventBeHandled(&pg, 8));
}

}  // namespace
}  // namespace dovex::orvo::store::qn
