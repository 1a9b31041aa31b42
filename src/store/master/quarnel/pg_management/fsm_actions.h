// The action tables of the seven machines: per machine one callable per
// state, in state order, taking the PG (or shard) as an untyped pointer. The
// engines point at these tables, so entries may be filled after the engines
// are built; the machines' own code fills them at start-up, before the first
// event cycle. An empty entry means the state has no action: running it does
// nothing.
#pragma once

#include <cstdint>

#include "store/master/quarnel/pg_management/fsm_handler.h"

namespace dovex::orvo::store::qn {

// Every machine has at most this many states.
inline constexpr uint32_t kMaxFsmStates = 8;

// The table of PG machine kPGRWFSM ... kPGScrubFSM; any other index is a
// failed check.
FsmAction* PGStateActions(int32_t pg_fsm_idx);
// The table of shard machine 0 (init), 1 (recovery) or 2 (migration); any
// other index is a failed check.
FsmAction* ShardStateActions(uint32_t shard_fsm_idx);

}  // namespace dovex::orvo::store::qn
