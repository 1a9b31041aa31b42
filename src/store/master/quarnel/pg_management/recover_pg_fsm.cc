/*
 * Wires the recovery machine to its actions and to the status counts. InstallRecoverPGActions
 * fills one slot of the shared action table per recovery state, and RecoverStatePGCount reads a
 * PG's current state and adds one to the counter of that state's name.
 */
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"

#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {
namespace {

// The status command's name of each recovery state; R_ACT is not counted.
constexpr const char* kRecoverStateCounter[kPGRStateCnt] = {
    nullptr,                // R_ACT
    "recover_degrade",      // R_DGR
    "recover_sealing",      // R_SLG
    "recover_sealed",       // R_SLD
    "recover_uncertain",    // R_UCT
    "recovering",           // R_RCV
    "recover_wait_disk",    // R_WTD
    "recover_backfilling",  // R_BCF
};

}  // namespace

void InstallRecoverPGActions() {
  FsmAction* actions = PGStateActions(kPGRecoverFSM);
  actions[R_ACT] = ACTIVEAction;
  actions[R_DGR] = DEGRADEAction;
  actions[R_SLG] = CHECK_SEALINGAction;
  actions[R_SLD] = CHECK_SEALEDAction;
  actions[R_UCT] = UNCERTAINAction;
  actions[R_RCV] = RECOVERYINGAction;
  actions[R_WTD] = WAIT_VDISKAction;
  actions[R_BCF] = BACK_FILLINGAction;
}

void RecoverPGFsmHandler::RecoverStatePGCount(std::map<std::string, int32_t>& counts, void* pg) {
  const int32_t state = PGInfoStateGet(pg);
  // A state outside the name table would index past its end, so such a PG is left uncounted.
  if (state < 0 || uint32_t(state) >= kPGRStateCnt) return;
  // R_ACT's null name adds no entry; another name's first PG creates its entry at 0, then counts
  // 1.
  if (const char* name = kRecoverStateCounter[state]) ++counts[name];
}

}  // namespace dovex::orvo::store::qn
