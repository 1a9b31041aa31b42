// The init shard machine's one action (the transitions are data in
// fsm_tables.h, the handler InitShardFsmHandler in shard_fsm.h; the recovery
// and migration shard machines have no action at all):
//
//   ISS_DOWN  InitShardState_DOWNAction  the shard records the generation
//                                        its PG has when the shard goes down
//
// It runs on the update thread in the action phase of an event cycle, for
// the shard of a processed shard event.
#pragma once

namespace dovex::orvo::store::qn {

class PGMgt;

// Fills the init shard machine's action table (fsm_actions.h) with the
// action over `registry` (not owned; it outlives the table's use). Start-up
// calls it with the process's registry before the first event cycle.
void InstallInitShardActions(PGMgt& registry);

// Copies the generation of the shard's PG in `registry` into the shard's
// pg_gen. A shard whose PG the registry does not hold is left as it is (a
// warning). `arg` is the ShardInfo; null is a failed check.
void InitShardState_DOWNAction(PGMgt& registry, void* arg);

}  // namespace dovex::orvo::store::qn
