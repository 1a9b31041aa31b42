// The scrub PG machine's actions: where a PG stands in a scrub or repair
// task (the transitions are data in fsm_tables.h, the handler
// ScrubPGFsmHandler in pg_fsm_handler.h).
//
//   S_CMP    CompleteAction            drops the PG's scrub command context
//   S_WSCH   WaitScrubScheduleAction   drops it
//   S_SRUN   ScrubRunningAction        starts the PG's scrub command
//   S_SCMP   ScrubCompleteAction       SE_PFRP (qn_auto_repair_after_scrub)
//                                      or SE_TCMP for the next cycle; drops
//                                      the context
//   S_WRSCH  WaitRepairScheduleAction  drops it
//   S_RPRUN  RepairRunningAction       starts the PG's repair command
//   S_WRSCR  WaitScrubRetryAction      drops it
//   S_WRREP  WaitRepairRetryAction     drops it
//
// The commands run on the registry's command layer, which answers with
// SE_TCMP or SE_TFAI. Without a command layer a scrub or repair cannot start:
// an error line, and SE_TFAI parks the PG in its retry state. Every action
// takes the PG (a PGInfo of a registry) as an untyped pointer and runs on
// the update thread; a null PG is a failed check.
#pragma once

namespace dovex::orvo::store::qn {

// Fills the scrub machine's action table (fsm_actions.h). Start-up calls it
// before the first event cycle.
void InstallScrubPGActions();

void CompleteAction(void* arg);
void WaitScrubScheduleAction(void* arg);
void ScrubRunningAction(void* arg);
void ScrubCompleteAction(void* arg);
void WaitRepairScheduleAction(void* arg);
void RepairRunningAction(void* arg);
void WaitScrubRetryAction(void* arg);
void WaitRepairRetryAction(void* arg);

}  // namespace dovex::orvo::store::qn
