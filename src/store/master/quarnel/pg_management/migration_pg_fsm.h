// The migration PG machine's actions: what a PG does in each migration state
// (the transitions are data in fsm_tables.h, the handler
// MigrationPGFsmHandler in pg_fsm_handler.h).
//
//   M_CMP  MIGRATION_COMPLETEDAction  checks the migrated shards, or declares
//                                     the unfinished ones dead; RWE_MC
//   M_SLG  MIGRATION_SEALINGAction    seals the PG once the read-write
//                                     machine reconstructs
//   M_WKG  MIGRATION_WORKINGAction    copies the data to the migration shards
//   M_CHK  MIGRATION_CHECKAction      ends the migration or works again
//
// As for the recovery machine (recover_pg_fsm.h): actions raise events and
// send commands, completions run on the update thread. Every action takes
// the PG (a PGInfo of a registry) as an untyped pointer; null is a failed
// check.
#pragma once

namespace dovex::orvo::store::qn {

// Fills the migration machine's action table (fsm_actions.h). Start-up calls
// it before the first event cycle.
void InstallMigrationPGActions();

void MIGRATION_COMPLETEDAction(void* arg);
void MIGRATION_SEALINGAction(void* arg);
void MIGRATION_WORKINGAction(void* arg);
void MIGRATION_CHECKAction(void* arg);

}  // namespace dovex::orvo::store::qn
