// A storage client's view of one pool: it fetches the pool's map from the
// master as clients do (DealChunkDistributionMapRequest with the version it
// holds; the master answers a new map whole, or "same version"), and tells
// when the map first shows what a caller waits for. The map is served off the
// master's update thread, so watching costs the master no update-thread time
// and is not refused when the master's outside work is at its bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"

namespace dovex::orvo::testing {
class MapClient;
}  // namespace dovex::orvo::testing

namespace dovex::orvo::bench {

class PoolMapWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Map = ::store::ChunkDistributionMap;
  // A condition on the map.
  using Sight = std::function<bool(const Map& map)>;

  PoolMapWatch(const std::string& master, uint32_t pool_id);
  ~PoolMapWatch();
  PoolMapWatch(const PoolMapWatch&) = delete;
  PoolMapWatch& operator=(const PoolMapWatch&) = delete;

  // Fetches until the map shows every one of `sights`, in order (a sight is
  // looked for once the ones before it were seen), polling every 20 ms, or
  // until `deadline`. The times the answers showing each came (as many as
  // were seen; all of them when it returns in time). Gives up once every
  // fetch failed for 30 s (the master is gone).
  std::vector<Clock::time_point> Await(const std::vector<Sight>& sights,
                                       Clock::time_point deadline);

  // Fetches until the master has no newer map; false when a fetch failed.
  bool FetchLatest();
  // The last map fetched (empty before the first).
  const Map& map() const;
  // Fetches and answers since the object was made, and the slowest fetch of
  // a new map, in ms (decoding included).
  uint64_t fetches() const { return fetches_; }
  uint64_t maps() const { return maps_; }
  double slowest_ms() const { return slowest_ms_; }
  // The first failed fetch's text, "" when none failed.
  const std::string& failure() const { return failure_; }

 private:
  // One fetch: true when it brought a new map.
  bool Fetch();

  const uint32_t pool_id_;
  std::unique_ptr<testing::MapClient> client_;
  ::store::ChunkDistributionMapResponse last_;
  uint64_t fetches_ = 0;
  uint64_t maps_ = 0;
  uint64_t failed_ = 0;
  double slowest_ms_ = 0;
  std::string failure_;
};

// The PGs of `map` with an init shard on one of `disks`.
std::vector<uint32_t> PGsOnDisks(const ::store::ChunkDistributionMap& map,
                                 const std::vector<uint32_t>& disks);

// True when `map` holds every PG of its pool, each active.
bool AllActive(const ::store::ChunkDistributionMap& map);

// True when `pg` is active (read-write, nothing being recovered or migrated)
// with `shards` init shards, none on `lost`.
bool PGHealed(const ::store::ChunkProtectGroup& pg, const std::vector<uint32_t>& lost, int shards);

// True when every one of `pgs` (ids) is active (read-write, nothing being
// recovered or migrated) with `shards` init shards, none on `lost`.
bool Healed(const ::store::ChunkDistributionMap& map, const std::vector<uint32_t>& pgs,
            const std::vector<uint32_t>& lost, int shards);

// True when no authoritative shard of `pgs` lies on `lost`: the master has
// taken the lost disks' shards out of every PG.
bool LostShardsOut(const ::store::ChunkDistributionMap& map, const std::vector<uint32_t>& pgs,
                   const std::vector<uint32_t>& lost);

}  // namespace dovex::orvo::bench
