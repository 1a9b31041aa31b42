/*
 * Polls a master for one pool's map and judges what each map shows. Await and FetchLatest both go
 * through Fetch, which sends the version held in last_ and replaces last_ when a new map arrives,
 * so the next request asks relative to that one. The free predicates read only their arguments, so
 * a caller can wrap them as sights for Await. Nothing here locks, so calls on one PoolMapWatch
 * must not overlap.
 */
#include "pool_map_watch.h"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "map_client.h"

namespace dovex::orvo::bench {
namespace {

using PG = ::store::ChunkProtectGroup;

// A master whose fetches all failed for this long is taken for gone.
constexpr auto kGoneAfter = std::chrono::seconds(30);

bool OnAny(const google::protobuf::RepeatedPtrField<::store::ShardInfo>& shards,
           const std::vector<uint32_t>& disks) {
  for (const auto& shard : shards) {
    if (std::find(disks.begin(), disks.end(), shard.vdisk_id()) != disks.end()) return true;
  }
  return false;
}

// The PGs of `map` by id.
std::unordered_map<uint32_t, const PG*> ById(const ::store::ChunkDistributionMap& map) {
  // Holds pointers into `map`, so the index must not outlive it or a change to its PGs.
  std::unordered_map<uint32_t, const PG*> index;
  index.reserve(static_cast<size_t>(map.pgs_set().pgs_size()));
  for (const PG& pg : map.pgs_set().pgs()) index.emplace(pg.pg_id(), &pg);
  return index;
}

// True when every one of `pgs` is in `map` and `holds` for it.
template <class Holds>
bool Every(const ::store::ChunkDistributionMap& map, const std::vector<uint32_t>& pgs,
           Holds holds) {
  const auto index = ById(map);
  for (uint32_t pg_id : pgs) {
    const auto it = index.find(pg_id);
    // A PG absent from the map counts as not holding; an empty `pgs` gives true.
    if (it == index.end() || !holds(*it->second)) return false;
  }
  return true;
}

}  // namespace

PoolMapWatch::PoolMapWatch(const std::string& master, uint32_t pool_id)
    : pool_id_(pool_id), client_(std::make_unique<testing::MapClient>(master, 60000)) {}

// Defined here because unique_ptr needs the complete MapClient, which the header only declares.
PoolMapWatch::~PoolMapWatch() = default;

const PoolMapWatch::Map& PoolMapWatch::map() const { return last_.cdmap(); }

bool PoolMapWatch::Fetch() {
  const Clock::time_point asked = Clock::now();
  ::store::ChunkDistributionMapResponse response;
  std::string failure;
  ++fetches_;
  if (!client_->GetMap(pool_id_, last_.cdmap().cdmap_ver(), &response, &failure)) {
    ++failed_;
    if (failure_.empty()) failure_ = failure;
    return false;
  }
  // Leaves failed_ alone: callers compare failed_ before and after to tell "nothing new" from a
  // failed fetch.
  if (response.r() != 0 || !response.has_cdmap()) return false;  // the same version
  ++maps_;
  slowest_ms_ = std::max(
      slowest_ms_, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  // References obtained from map() earlier may dangle after this.
  last_ = std::move(response);
  return true;
}

bool PoolMapWatch::FetchLatest() {
  const uint64_t failed_before = failed_;
  while (Fetch()) {
  }
  return failed_ == failed_before;
}

std::vector<PoolMapWatch::Clock::time_point> PoolMapWatch::Await(const std::vector<Sight>& sights,
                                                                 Clock::time_point deadline) {
  std::vector<Clock::time_point> seen;
  bool fresh = last_.has_cdmap();  // the map held may already show them
  Clock::time_point answered = Clock::now();  // the last fetch that did not fail
  while (seen.size() < sights.size()) {
    if (fresh) {
      const Clock::time_point now = Clock::now();
      // One map can satisfy several sights, which then share a time. If it shows the first and
      // third of three but not the second, one time is recorded and the third waits.
      while (seen.size() < sights.size() && sights[seen.size()](last_.cdmap())) {
        seen.push_back(now);
      }
      if (seen.size() == sights.size()) break;
    }
    // Checked between fetches, so a slow fetch can overrun the deadline.
    if (Clock::now() >= deadline || Clock::now() - answered > kGoneAfter) break;
    const uint64_t failed_before = failed_;
    fresh = Fetch();
    // A "same version" answer counts too, so an unchanging map does not make the master look gone.
    if (failed_ == failed_before) answered = Clock::now();
    if (!fresh) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen;
}

std::vector<uint32_t> PGsOnDisks(const ::store::ChunkDistributionMap& map,
                                 const std::vector<uint32_t>& disks) {
  std::vector<uint32_t> pgs;
  for (const PG& pg : map.pgs_set().pgs()) {
    if (OnAny(pg.init_set(), disks)) pgs.push_back(pg.pg_id());
  }
  return pgs;
}

bool Healed(const ::store::ChunkDistributionMap& map, const std::vector<uint32_t>& pgs,
            const std::vector<uint32_t>& lost, int shards) {
  return Every(map, pgs, [&](const PG& pg) { return PGHealed(pg, lost, shards); });
}

bool AllActive(const ::store::ChunkDistributionMap& map) {
  // Without this an empty or partial map would pass the loop below.
  if (map.pgs_set().pgs_size() == 0 ||
      static_cast<uint32_t>(map.pgs_set().pgs_size()) != map.pool().avail_pg_cnt()) {
    return false;
  }
  for (const auto& pg : map.pgs_set().pgs()) {
    if (pg.pg_status() != ::store::PG_STATUS_ACTIVE) return false;
  }
  return true;
}

bool PGHealed(const PG& pg, const std::vector<uint32_t>& lost, int shards) {
  // With `shards` 6, a PG left with 5 init shards is not healed, even if none is on `lost`.
  return pg.pg_status() == ::store::PG_STATUS_ACTIVE && pg.init_set_size() == shards &&
         pg.recovery_set_size() == 0 && pg.migration_set_size() == 0 &&
         !OnAny(pg.init_set(), lost);
}

bool LostShardsOut(const ::store::ChunkDistributionMap& map, const std::vector<uint32_t>& pgs,
                   const std::vector<uint32_t>& lost) {
  // Looks at neither status nor recovery_set, so it can hold before Healed does.
  return Every(map, pgs, [&](const PG& pg) { return !OnAny(pg.auth_set(), lost); });
}

}  // namespace dovex::orvo::bench
