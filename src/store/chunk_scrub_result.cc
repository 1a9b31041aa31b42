/*
 * Copies a pushed scrub message field by field into a record that no longer depends on the
 * message.
 */
#include "store/chunk_scrub_result.h"

#include "quarnel.pb.h"

namespace dovex::orvo::store {

QNChunkScrubResult QNChunkScrubResult::FromProto(const ::store::ChunkScrubResult& result) {
  QNChunkScrubResult record;
  record.chunk_id = result.chunk_id();
  record.pg_id = static_cast<uint32_t>(result.pg_id());
  record.result_flags = result.result_flags();
  for (const auto& [key, shard] : result.shards_results()) {
    // Makes the entry before the validity test, so an invalid shard under key 7 still leaves
    // shards[7], holding nullopt.
    std::optional<QNChunkShardScrubResult>& entry = record.shards[key];
    if (!shard.valid()) continue;
    QNChunkShardScrubResult& value = entry.emplace();
    value.disk_id = shard.disk_id();
    value.shard_idx = shard.shard_idx();
    value.len = shard.len();
    value.is_sealed = shard.is_sealed();
    // Without this test a missing checksum would read as a real one of value 0.
    if (shard.has_chksum_info() && shard.chksum_info().valid()) {
      value.checksum = QNChunkShardScrubResult::Checksum{shard.chksum_info().data_destoried(),
                                                          shard.chksum_info().chksum()};
    }
  }
  return record;
}

}  // namespace dovex::orvo::store
