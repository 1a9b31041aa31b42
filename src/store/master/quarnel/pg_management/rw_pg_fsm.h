// The read-write PG machine's actions: how a PG's shard sets stand for
// writing (the transitions are data in fsm_tables.h, the handler
// RWPGFsmHandler in pg_fsm_handler.h).
//
//   RW_W  PG_RWAction            the init shards up with the PG's generation,
//                                the recovery and migration sets emptied, the
//                                command slots freed
//   RW_R  PG_RDONLY_CHECKAction  logs only
//   RW_U  PG_UNCERTAINAction     logs only
//   RW_C  PG_RECONSTRUCTION      once the recovery and migration machines are
//                                idle and every position is held: the
//                                finished recovery (else migration) shards
//                                replace the init shards of their positions;
//                                raises RWE_SRW
//
// An action changes the PG record in memory (a later cycle publishes it) and
// raises events for a later cycle; it sends no command. Every action takes
// the PG (a PGInfo of a registry) as an untyped pointer and runs on the
// update thread; a null PG is a failed check.
#pragma once

namespace dovex::orvo::store::qn {

class PGInfo;

// Fills the read-write machine's action table (fsm_actions.h). Start-up calls
// it before the first event cycle.
void InstallRWPGActions();

void PG_RWAction(void* arg);
void PG_RDONLY_CHECKAction(void* arg);
void PG_UNCERTAINAction(void* arg);
void PG_RECONSTRUCTION(void* arg);

// Whether every position of the PG (one per init shard) is held by an init
// shard in ISS_UPSL or a recovery shard in RSS_UPRD; migration shards do not
// count. An empty init set passes. A counted shard whose position is not
// below the init set's size is a failed check.
bool PGInfoLocalCheck(const PGInfo& pg);

// Whether the PG is read-write (RW_W) with an init shard still in ISS_UPSL,
// as it is between its move to RW_W and PG_RWAction, which brings every
// sealed init shard up. An event cycle writes a PG's map once before its
// actions and once after them, so a leader that ends between the two
// leaves such a PG stored, and no event enters RW_W again to finish it.
bool ReadWriteActionPending(const PGInfo& pg);

}  // namespace dovex::orvo::store::qn
