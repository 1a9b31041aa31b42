// The recovery PG machine's actions: what a PG does in each recovery state
// (the machine's transitions are data in fsm_tables.h, its handler
// RecoverPGFsmHandler in pg_fsm_handler.h).
//
//   R_ACT  ACTIVEAction         degrades again a PG whose init shard was
//                               lost meanwhile; else has recovered shards
//                               checked, or lets the read-write machine go
//                               on (RWE_RC)
//   R_DGR  DEGRADEAction        turns the PG read-only; seals once the lost
//                               shards have settled (up again or dead)
//   R_SLG  CHECK_SEALINGAction  seals on the usable shards once the read-write
//                               machine reconstructs
//   R_SLD  CHECK_SEALEDAction   decides: active, recover in place, wait for
//                               replacement vdisks, or uncertain
//   R_UCT  UNCERTAINAction      too few usable shards: declares the PG
//                               sealed, waits, or force-seals it
//   R_RCV  RECOVERYINGAction    recovers the shards whose vdisks came back
//   R_WTD  WAIT_VDISKAction     places replacement shards for dead positions
//   R_BCF  BACK_FILLINGAction   back-fills the replacement shards
//
// An action changes no state byte: it raises events for a later event cycle
// (internal, or external for the repair actions) and sends commands through
// the registry's command layer; a command's completion runs on the update
// thread, looks the PG up again and raises external events. Every action
// takes the PG (a PGInfo of a registry) as an untyped pointer and runs on
// the update thread; a null PG is a failed check.
#pragma once

#include <cstdint>
#include <vector>

namespace dovex::orvo::store::qn {

class PGInfo;

// Fills the recovery machine's action table (fsm_actions.h). Start-up calls
// it before the first event cycle; until then the states have no action.
void InstallRecoverPGActions();

void ACTIVEAction(void* arg);
void DEGRADEAction(void* arg);
void CHECK_SEALINGAction(void* arg);
void CHECK_SEALEDAction(void* arg);
void UNCERTAINAction(void* arg);
void RECOVERYINGAction(void* arg);
void WAIT_VDISKAction(void* arg);
void BACK_FILLINGAction(void* arg);

// Whether placement's choice of replacement vdisks can be taken for the PG:
// false when a vdisk already holds a shard of the PG (in any set, dead ones
// included) or is chosen twice, either of which would put two shards of the
// PG on one vdisk. WAIT_VDISKAction then chooses again in the next cycle.
bool ReplacementChoiceUsable(const PGInfo& pg, const std::vector<uint32_t>& chosen);

}  // namespace dovex::orvo::store::qn
