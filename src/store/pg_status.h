// How a PG's condition in the chunk distribution map follows from its stored
// machine states and its authoritative shards.
#pragma once

#include <cstdint>

#include "chunk_distribution_map.pb.h"
#include "store/stored_fsm_states.h"  // IsAuthorityInitShardState

namespace dovex::orvo::store::qn {

// pg_status of a PG from the state numbers of its read-write machine (RW_W 0,
// RW_R 1, RW_U 2, RW_C 3), recovery machine (R_ACT 0 = no recovery under way)
// and migration machine (M_CMP 0 = no migration under way), and whether it has
// at least one authoritative shard. The scrub machine takes no part.
//   no authoritative shard        -> PG_STATUS_UNCERTAIN
//   RW_U                          -> PG_STATUS_UNCERTAIN
//   RW_C                          -> PG_STATUS_RECONSTRUCTION
//   RW_R                          -> PG_STATUS_DEGRADE
//   RW_W, recovery or migration under way -> PG_STATUS_DEGRADE
//   RW_W otherwise                -> PG_STATUS_ACTIVE
// A read-write state outside 0..3 gives PG_STATUS_UNCERTAIN. Never returns
// PG_STATUS_INVALID.
::store::ChunkProtectGroupStatus DerivePGStatus(uint32_t rw_state, uint32_t recover_state,
                                                uint32_t migration_state,
                                                bool has_authority_shard);

}  // namespace dovex::orvo::store::qn
