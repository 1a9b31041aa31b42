/*
 * Carries out what the scrub machine's states ask for, by one request each to the registry's
 * command layer. InstallScrubPGActions puts the actions into the machine's table; an action gets
 * its PG, and ScrubCommand passes the PG's id on. The two running states submit a command, the
 * other states drop the PG's command context, and ScrubCompleteAction also raises the event that
 * leads on to a repair or to the end.
 */
#include "store/master/quarnel/pg_management/scrub_fsm.h"

#include <map>
#include <string>

#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"

namespace dovex::orvo::store::qn {
namespace {

// The request of each action of the command layer.
using ScrubRequest = void (PGCommandLayer::*)(uint32_t pg_id);

// Hands the PG's scrub request to its registry's command layer. Without one
// a scrub or repair cannot start: the PG is told it failed (SE_TFAI), and
// dropping a context has nothing to drop.
void ScrubCommand(PGInfo& pg, ScrubRequest request, bool starts_command) {
  PGMgt& registry = RegistryOf(pg);
  PGCommandLayer* commands = registry.commands();
  if (commands != nullptr) {
    (commands->*request)(pg.pg_id);
    return;
  }
  if (!starts_command) return;
  ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, error, 60, 1)
      << "No PG command layer: the scrub or repair of pg " << PGIDFormatter(pg.pg_id)
      << " fails.";
  // Without this event the PG would stay in its running state, where no command will ever answer
  // for it, and keep a slot of the scheduler's max_parallel.
  registry.events().PoolPGExternEventNotify(pg.pg_id, kEventScrubPG, SE_TFAI);
}

// The shape of every action but ScrubCompleteAction: one line, one request.
void RunAction(void* arg, ScrubRequest request, bool starts_command) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << "pg(" << PGIDFormatter(pg.pg_id) << ") run action.";
  ScrubCommand(pg, request, starts_command);
}

}  // namespace

void InstallScrubPGActions() {
  FsmAction* actions = PGStateActions(kPGScrubFSM);
  actions[S_CMP] = CompleteAction;
  actions[S_WSCH] = WaitScrubScheduleAction;
  actions[S_SRUN] = ScrubRunningAction;
  actions[S_SCMP] = ScrubCompleteAction;
  actions[S_WRSCH] = WaitRepairScheduleAction;
  actions[S_RPRUN] = RepairRunningAction;
  actions[S_WRSCR] = WaitScrubRetryAction;
  actions[S_WRREP] = WaitRepairRetryAction;
}

void ScrubPGFsmHandler::ScrubStatePGCount(std::map<std::string, int32_t>& counts, void* pg) {
  // Every state above 0 adds to the same counter, scrub and repair alike; a PG in state 0 adds
  // nothing.
  if (PGInfoStateGet(pg) > 0) ++counts["scrubbing"];
}

void CompleteAction(void* arg) {
  RunAction(arg, &PGCommandLayer::ScrubCmdCtxDelAsync, false);
}
void WaitScrubScheduleAction(void* arg) {
  RunAction(arg, &PGCommandLayer::ScrubCmdCtxDelAsync, false);
}
void ScrubRunningAction(void* arg) { RunAction(arg, &PGCommandLayer::SubmitScrubPG, true); }
void WaitRepairScheduleAction(void* arg) {
  RunAction(arg, &PGCommandLayer::ScrubCmdCtxDelAsync, false);
}
void RepairRunningAction(void* arg) {
  RunAction(arg, &PGCommandLayer::SubmitRepairPGChunks, true);
}
void WaitScrubRetryAction(void* arg) {
  RunAction(arg, &PGCommandLayer::ScrubCmdCtxDelAsync, false);
}
void WaitRepairRetryAction(void* arg) {
  RunAction(arg, &PGCommandLayer::ScrubCmdCtxDelAsync, false);
}

void ScrubCompleteAction(void* arg) {
  PGInfo& pg = MachinePG(arg);
  // The setting is read when the scrub ends, so a change also reaches scrubs already running. With
  // it on, the PG gets SE_PFRP, the same event that plans a repair-only task.
  const bool repair =
      MasterConfig::GetInstance().Get(&common::Configs::qn_auto_repair_after_scrub);
  RegistryOf(pg).events().PoolPGInterEventNotify(pg, kEventScrubPG, repair ? SE_PFRP : SE_TCMP);
  QN_LOG(debug) << "pg(" << PGIDFormatter(pg.pg_id) << ") run action.";
  // False, as a missing command layer must not add SE_TFAI to the event just raised.
  ScrubCommand(pg, &PGCommandLayer::ScrubCmdCtxDelAsync, false);
}

}  // namespace dovex::orvo::store::qn
