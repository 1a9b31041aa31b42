// Layout of PG ids and chunk ids.
//
// PG id (32 bits):    pool id in bits 31..24, the PG's index in its pool in
//                     bits 23..0.
// Chunk id (64 bits): pool id in bits 63..56, a 56-bit id value below it; the
//                     PG of index i hands out the values i, i + S, i + 2S...,
//                     S being the pool's total PG count.
#pragma once

#include <cstdint>
#include <string>

namespace dovex::orvo::store::qn {

inline constexpr uint32_t kPGIndexMask = 0xFFFFFFu;
inline constexpr uint64_t kChunkIdValueMask = (uint64_t{1} << 56) - 1;

// Bits of `pg_index` above the low 24 are dropped.
constexpr uint32_t MakePGId(uint8_t pool_id, uint32_t pg_index) {
  return (uint32_t{pool_id} << 24) | (pg_index & kPGIndexMask);
}

constexpr uint8_t GetPoolIdByPGId(uint32_t pg_id) {
  return static_cast<uint8_t>(pg_id >> 24);
}

constexpr uint32_t GetPGIndexByPGId(uint32_t pg_id) { return pg_id & kPGIndexMask; }

// A PG id as logs, dumps and answers write it: pool id, ".", index, both in
// decimal ("2.3").
inline std::string PGIdText(uint32_t pg_id) {
  return std::to_string(GetPoolIdByPGId(pg_id)) + "." + std::to_string(GetPGIndexByPGId(pg_id));
}

// Puts `pool_id` on top of the low 56 bits of `id_value`; whatever the top
// byte of `id_value` held (0 or a pool id, as stored reserve marks do) is
// replaced.
constexpr uint64_t MakeChunkId(uint8_t pool_id, uint64_t id_value) {
  return (uint64_t{pool_id} << 56) | (id_value & kChunkIdValueMask);
}

constexpr uint8_t GetPoolIdByChunkId(uint64_t chunk_id) {
  return static_cast<uint8_t>(chunk_id >> 56);
}

constexpr uint64_t GetChunkIdValue(uint64_t chunk_id) { return chunk_id & kChunkIdValueMask; }

}  // namespace dovex::orvo::store::qn
