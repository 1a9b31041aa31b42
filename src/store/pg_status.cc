/*
 * Reduces a PG's machine states to one status, the authority test coming first: even rw_state 0
 * gives PG_STATUS_UNCERTAIN without an authoritative shard.
 */
#include "store/pg_status.h"

namespace dovex::orvo::store::qn {

::store::ChunkProtectGroupStatus DerivePGStatus(uint32_t rw_state, uint32_t recover_state,
                                                uint32_t migration_state,
                                                bool has_authority_shard) {
  if (!has_authority_shard) return ::store::PG_STATUS_UNCERTAIN;
  switch (rw_state) {
    case kRwWrite:
      // Only a writable PG looks at these two; in the other states the read-write machine decides
      // alone.
      if (recover_state != kRecoverActive || migration_state != kMigrationComplete) {
        return ::store::PG_STATUS_DEGRADE;
      }
      return ::store::PG_STATUS_ACTIVE;
    case kRwRead:
      return ::store::PG_STATUS_DEGRADE;
    case kRwReconstructing:
      return ::store::PG_STATUS_RECONSTRUCTION;
    case kRwUncertain:
    default:
      return ::store::PG_STATUS_UNCERTAIN;
  }
}

}  // namespace dovex::orvo::store::qn
