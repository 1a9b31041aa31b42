/*
 * Attaches the migration actions to their states and counts PGs by migration state; both index by
 * state number.
 */
#include "store/master/quarnel/pg_management/migration_pg_fsm.h"

#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {
namespace {

// The status command's name of each migration state; M_CMP is not counted.
constexpr const char* kMigrationStateCounter[kPGMStateCnt] = {
    nullptr,              // M_CMP
    "migration_sealing",  // M_SLG
    "migration_working",  // M_WKG
    "migration_check",    // M_CHK
};

}  // namespace

void InstallMigrationPGActions() {
  FsmAction* actions = PGStateActions(kPGMigrationFSM);
  actions[M_CMP] = MIGRATION_COMPLETEDAction;
  actions[M_SLG] = MIGRATION_SEALINGAction;
  actions[M_WKG] = MIGRATION_WORKINGAction;
  actions[M_CHK] = MIGRATION_CHECKAction;
}

void MigrationPGFsmHandler::MigrationStatePGCount(std::map<std::string, int32_t>& counts,
                                                  void* pg) {
  const int32_t state = PGInfoStateGet(pg);
  // Guards the name array: a state outside the machine is left uncounted.
  if (state < 0 || uint32_t(state) >= kPGMStateCnt) return;
  // The map creates a missing counter at zero, so the first PG in M_WKG gives migration_working =
  // 1, and a state without PGs adds no entry here.
  if (const char* name = kMigrationStateCounter[state]) ++counts[name];
}

}  // namespace dovex::orvo::store::qn
