/*
 * Binds the generic table-driven FSMHandler to PGs, with one handler object for each of four PG
 * machines. A handler keeps no state of any PG: the current state lives in the PG's own
 * pg_fsm_table, at the handler's index, and is reached through two callbacks. Moves and actions
 * are separate calls. The event cycle runs PGFsmRun for its whole batch, publishes the pools'
 * maps, and only then calls PGFsmExecAction, so an action works from the state the last move left.
 */
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/fsm_tables.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {

// The index selects the actions, the descriptor and the PG's state slot, so the table passed in
// must belong to the same machine. Both callbacks capture this, which ties them to the object at
// its present address.
PGFsmHandler::PGFsmHandler(int32_t fsm_idx, const char* fsm_name, const FSMItem* table)
    : fsm_idx_(fsm_idx), fsm_name_(fsm_name) {
  state_set_func_ = [this](void* arg, int32_t state) { PGInfoStateSet(arg, state); };
  state_get_func_ = [this](void* arg) { return PGInfoStateGet(arg); };
  pg_fsm_handler_ = new FSMHandler(table, PGStateActions(fsm_idx), state_set_func_,
                                   state_get_func_, int32_t(g_PG_desc[fsm_idx].state_cnt),
                                   int32_t(g_PG_desc[fsm_idx].event_cnt), fsm_name_);
  ORVO_ASSERT(nullptr != pg_fsm_handler_);
  QN_LOG(debug) << "Construct fsm: " << fsm_name_ << ".";
}

PGFsmHandler::~PGFsmHandler() {
  delete pg_fsm_handler_;
  pg_fsm_handler_ = nullptr;
  fsm_idx_ = kPGFSMCnt;
  fsm_name_ = nullptr;
  QN_LOG(debug) << "Deconstruct base shard fsm.";
  state_get_func_ = nullptr;
  state_set_func_ = nullptr;
}

int32_t PGFsmHandler::PGInfoStateGet(void* arg) {
  ORVO_ASSERT(fsm_idx_ >= kPGFSMStart && fsm_idx_ < kPGFSMCnt);
  ORVO_ASSERT(nullptr != arg);
  const PGInfo& pg = *static_cast<PGInfo*>(arg);
  const int32_t state = pg.pg_fsm_table[fsm_idx_];
  // The range check guards only the name lookup for the log; a state outside the descriptor is
  // still returned as it is.
  if (uint32_t(state) < g_PG_desc[fsm_idx_].state_cnt) {
    QN_LOG(debug) << "PG FSM: " << fsm_name_ << ", " << pg << ", state("
                  << g_PG_desc[fsm_idx_].state_name[state] << ").";
  }
  return state;
}

void PGFsmHandler::PGInfoStateSet(void* arg, int32_t new_state) {
  ORVO_ASSERT(fsm_idx_ >= kPGFSMStart && fsm_idx_ < kPGFSMCnt);
  ORVO_ASSERT(nullptr != arg);
  PGInfo& pg = *static_cast<PGInfo*>(arg);
  // Debug only: one update task can move tens of thousands of PGs, and each
  // line prints the whole PG.
  QN_LOG(debug) << "PG FSM: " << fsm_name_ << ", " << pg << ", set to new state("
                << g_PG_desc[fsm_idx_].state_name[new_state] << ").";
  // The slot is written through a byte, so a machine's state numbers have to stay within 0 to 255.
  pg.pg_fsm_table[fsm_idx_] = static_cast<uint8_t>(new_state);
}

void PGFsmHandler::PGFsmRun(PGInfo* pg, int32_t trigger_event) {
  ORVO_ASSERT(fsm_idx_ < kPGFSMCnt);
  // The unsigned cast lets one comparison reject negative events too: -1 becomes 4294967295. It
  // has to come before the name lookup below.
  ORVO_ASSERT((uint32_t)trigger_event < g_PG_desc[fsm_idx_].event_cnt);
  const char* event_name = g_PG_desc[fsm_idx_].event_name[trigger_event];
  QN_LOG(debug) << "PG FSM: " << fsm_name_ << ", " << *pg << ", trigger_event(" << event_name
                << "), start.";
  pg_fsm_handler_->FSMRun(pg, trigger_event);
  QN_LOG(debug) << "PG FSM: " << fsm_name_ << ", " << *pg << ", trigger_event(" << event_name
                << "), end.";
}

void PGFsmHandler::PGFsmExecAction(PGInfo* pg) {
  QN_LOG(debug) << "PG FSM: " << fsm_name_ << ", " << *pg << ", start.";
  // Raised before the action, so the action already sees the new epoch. It counts calls, not state
  // changes: a PG named by two PG events in one batch goes up by two.
  ++pg->epoch;
  pg_fsm_handler_->FSMExecAction(pg);
  QN_LOG(debug) << "PG FSM: " << fsm_name_ << ", " << *pg << ", end.";
}

bool PGFsmHandler::PGFsmCanEventBeHandled(PGInfo* pg, int32_t event) {
  return pg_fsm_handler_->CanEventBeHandled(pg, event);
}

RWPGFsmHandler::RWPGFsmHandler() : PGFsmHandler(kPGRWFSM, "RW-PG", kRWPGTable.data()) {}
RWPGFsmHandler& RWPGFsmHandler::GetInstance() {
  static RWPGFsmHandler instance;
  return instance;
}

RecoverPGFsmHandler::RecoverPGFsmHandler()
    : PGFsmHandler(kPGRecoverFSM, "recover pg fsm", kRecoverPGTable.data()) {}
RecoverPGFsmHandler& RecoverPGFsmHandler::GetInstance() {
  static RecoverPGFsmHandler instance;
  return instance;
}

MigrationPGFsmHandler::MigrationPGFsmHandler()
    : PGFsmHandler(kPGMigrationFSM, "migration pg fsm", kMigrationPGTable.data()) {}
MigrationPGFsmHandler& MigrationPGFsmHandler::GetInstance() {
  static MigrationPGFsmHandler instance;
  return instance;
}

ScrubPGFsmHandler::ScrubPGFsmHandler()
    : PGFsmHandler(kPGScrubFSM, "scrub pg fsm", kScrubPGTable.data()) {}
ScrubPGFsmHandler& ScrubPGFsmHandler::GetInstance() {
  static ScrubPGFsmHandler instance;
  return instance;
}

// A PG event carries its machine number in the vdisk_id field. For an unknown number the caller
// gets null: InternalEventFsmRun asserts on it, while IntenalEventFsmAction just returns.
PGFsmHandler* PGHandlerOfEventMachine(int32_t machine) {
  switch (machine) {
    case kEventRecoverPG: return &RecoverPGFsmHandler::GetInstance();
    case kEventRWPG: return &RWPGFsmHandler::GetInstance();
    case kEventMigrationPG: return &MigrationPGFsmHandler::GetInstance();
    case kEventScrubPG: return &ScrubPGFsmHandler::GetInstance();
    default: return nullptr;
  }
}

}  // namespace dovex::orvo::store::qn
