// The master's record of one chunk's scrub result, as a storage node pushes
// it (store::ChunkScrubResult in quarnel.proto): kept by the scrub scheduler,
// listed by the console, and named by repair commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace store {
class ChunkScrubResult;
}  // namespace store

namespace dovex::orvo::store {

// One reported shard of a scrubbed chunk.
struct QNChunkShardScrubResult {
  struct Checksum {
    bool data_destroyed = false;
    uint32_t chksum = 0;
  };
  uint32_t disk_id = 0;  // the vdisk holding the shard
  int32_t shard_idx = 0;
  uint32_t len = 0;
  bool is_sealed = false;
  std::optional<Checksum> checksum;  // present when the agent sent a valid one
};

struct QNChunkScrubResult {
  uint64_t chunk_id = 0;
  uint32_t pg_id = 0;
  // The agent's fault bits; 0: nothing wrong (such a record removes the
  // chunk's stored result).
  uint64_t result_flags = 0;
  // By the key the agent sent (the vdisk id); an empty entry when the agent
  // marked the shard's result invalid.
  std::map<uint32_t, std::optional<QNChunkShardScrubResult>> shards;

  // The record of a pushed result; the message's 64-bit pg id is cut to its
  // low 32 bits.
  static QNChunkScrubResult FromProto(const ::store::ChunkScrubResult& result);

  // Records order by chunk id alone.
  bool operator<(const QNChunkScrubResult& other) const { return chunk_id < other.chunk_id; }
};

}  // namespace dovex::orvo::store
