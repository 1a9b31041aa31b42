// State numbers of the PG and shard machines as the stored chunk distribution
// map keeps them (and as the agent commands are built from them): only the
// states that the schema helpers read.
#pragma once

#include <cstdint>

namespace dovex::orvo::store::qn {

// PG read-write machine.
inline constexpr uint32_t kRwWrite = 0;           // RW_W
inline constexpr uint32_t kRwRead = 1;            // RW_R
inline constexpr uint32_t kRwUncertain = 2;       // RW_U
inline constexpr uint32_t kRwReconstructing = 3;  // RW_C
// PG recovery and migration machines: their idle first states.
inline constexpr uint32_t kRecoverActive = 0;      // R_ACT
inline constexpr uint32_t kMigrationComplete = 0;  // M_CMP

// Init shard machine.
inline constexpr uint32_t kInitShardUped = 0;       // ISS_UPED
inline constexpr uint32_t kInitShardUpIgnored = 3;  // ISS_UPIG
inline constexpr uint32_t kInitShardUpSealed = 4;   // ISS_UPSL
inline constexpr uint32_t kInitShardUpCheck = 7;    // ISS_UPCK
// Recovery and migration shard machines.
inline constexpr uint32_t kRecoveryShardUpRecovered = 3;  // RSS_UPRD
inline constexpr uint32_t kMigrationShardUpComplete = 3;  // MSS_UPCMP

// True for the init-shard states whose shards are authoritative (in the map's
// auth_set): ISS_UPED (0) and ISS_UPSL (4).
constexpr bool IsAuthorityInitShardState(uint32_t init_shard_state) {
  return init_shard_state == kInitShardUped || init_shard_state == kInitShardUpSealed;
}

}  // namespace dovex::orvo::store::qn
