// One storage pool as the master keeps it, and the pool-id space.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "store/master/quarnel/topology/strategy_info.h"

namespace dovex::orvo::store::qn {

// Pool ids are 8 bits wide; 0 names no pool, so ids 1 to 255 are usable.
inline constexpr uint8_t QN_INVALID_POOL_ID = 0;
inline constexpr uint32_t QN_MAX_POOL_CNT = 256;

// Every pool's chunks are this big (128 MiB).
inline constexpr uint32_t kPoolChunkSize = 134217728u;

// The compression settings (algorithm and unit size) are the operator's, and
// handed on to storage nodes and clients without being read here: 0 is none
// (the algorithms the help names are 1 to 5, ZLIB, LZ4, SNAPPY, ZSTD, BROTLI).
// The stored pool record holds each as a signed 32-bit number, so a larger
// value would come back negative.
inline constexpr uint32_t kMaxCompSetting = 2147483647u;

// A plain value: copies are deep, and a copy taken under the pool's lock
// (PoolManager::GetPoolContextByPoolId) is a snapshot that holds no lock.
struct PoolContext {
  uint8_t pool_id_ = QN_INVALID_POOL_ID;
  std::string name_;              // 1 to 64 ASCII letters or digits
  uint32_t pool_type_ = 1;        // store::PoolSLAType number (1 LevelCapacity)
  uint32_t total_pg_cnt_ = 0;     // PG count placement gave the pool's root at creation
  uint32_t available_pg_cnt_ = 0; // PGs that exist: indexes 0 to this count - 1
  uint64_t version_ = 0;          // pool version: the pool-list version at creation
  uint32_t chunk_size_ = 0;       // bytes; kPoolChunkSize for every pool
  uint32_t comp_alg_ = 0;         // compression algorithm, as the operator gave it
  uint32_t comp_uint_size_ = 0;   // compression unit size, as the operator gave it
  bool is_scrubing_ = false;      // never set in this system, not persisted
  int32_t topo_id_ = 0;           // bucket id of the pool's topology root
  int32_t policy_number_ = 0;     // the root's protection policy the pool uses
  StrategyGroups pool_strategy_;  // policy number -> level -> strategy
};

// The text form, several lines each ended by a line end:
//   (poolinfo: poolid=1, name=p1, pool_type=LevelCapacity, total_pg_cnt=8,
//   available_pg_cnt=8, chunk_size=134217728, version=1, is_scrubing=0,
//   comp_alg=0, comp_uint_size=0, topo_id=1, policy_number=0)
// (one line), then per policy number "have_policy_number=<n>, strategy info:"
// and one line per strategy, by ascending level.
std::ostream& operator<<(std::ostream& os, const PoolContext& pool);

// "LevelCapacity" ... "LevelExtreamHighPerformance" for 1..5; "" otherwise.
std::string PoolTypeName(uint32_t pool_type);

}  // namespace dovex::orvo::store::qn
