#include "store/pg_status.h"

namespace dovex::orvo::store::qn {
namespace {

// State numbers as the stored map keeps them.
constexpr uint32_t kRwWrite = 0;           // RW_W
constexpr uint32_t kRwRead = 1;            // RW_R
constexpr uint32_t kRwUncertain = 2;       // RW_U
constexpr uint32_t kRwReconstructing = 3;  // RW_C
constexpr uint32_t kRecoverActive = 0;     // R_ACT
constexpr uint32_t kMigrationComplete = 0; // M_CMP
constexpr uint32_t kInitShardUped = 0;     // ISS_UPED
constexpr uint32_t kInitShardUpSealed = 4; // ISS_UPSL

}  // namespace

bool IsAuthorityInitShardState(uint32_t init_shard_state) {
  return init_shard_state == kInitShardUped || init_shard_state == kInitShardUpSealed;
}

::store::ChunkProtectGroupStatus DerivePGStatus(uint32_t rw_state, uint32_t recover_state,
                                                uint32_t migration_state,
                                                bool has_authority_shard) {
  if (!has_authority_shard) return ::store::PG_STATUS_UNCERTAIN;
  switch (rw_state) {
    case kRwWrite:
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
