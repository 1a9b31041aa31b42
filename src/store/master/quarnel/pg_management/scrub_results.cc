// The store of chunk scrub results: the latest faulty result of every chunk,
// by pool, PG and chunk id, in memory only.
#include <mutex>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/pg_type.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {

// Stores one faulty result; the caller holds results_lock_ exclusively. The order matters: a chunk
// already stored is replaced before any limit is tested, so a full store still takes news of the
// chunks it knows, and only a new chunk can be refused. Nothing is evicted to make room.
void ScrubScheduler::ScrubResultDoUpdate(const QNChunkScrubResult& result) {
  const uint8_t pool_id = GetPoolIdByPGId(result.pg_id);
  PGResults* chunks = nullptr;
  if (auto pool = results_.find(pool_id); pool != results_.end()) {
    if (auto pg = pool->second.find(result.pg_id); pg != pool->second.end()) chunks = &pg->second;
  }
  if (chunks != nullptr) {
    if (auto stored = chunks->find(result.chunk_id); stored != chunks->end()) {
      stored->second = result;
      return;
    }
    if (chunks->size() >= kMaxScrubResultsPerPG) {
      QN_LIMITED_LOG(pg_full_lines_, warning)
          << "Scrub result of chunk " << result.chunk_id << " of pg("
          << PGIDFormatter(result.pg_id) << ") dropped: the pg holds "
          << kMaxScrubResultsPerPG << " results, at most";
      return;
    }
  }
  // Tested before the maps are touched below, since operator[] would leave an empty pool or PG
  // entry behind for a refused result.
  if (result_count_ >= kMaxScrubResults) {
    QN_LIMITED_LOG(store_full_lines_, warning)
        << "Scrub result of chunk " << result.chunk_id << " of pg(" << PGIDFormatter(result.pg_id)
        << ") dropped: the master holds " << kMaxScrubResults << " results, at most";
    return;
  }
  if (chunks == nullptr) chunks = &results_[pool_id][result.pg_id];
  chunks->emplace(result.chunk_id, result);
  // result_count_ is the sum of the sizes of all PG maps; each path that adds or removes results
  // has to adjust it under the same lock.
  ++result_count_;
}

// Also runs under the caller's exclusive lock. An unknown pool, PG or chunk changes nothing, and
// the count drops only when erase removed something.
void ScrubScheduler::ScrubResultDoDelete(uint64_t chunk_id, uint32_t pg_id) {
  auto pool = results_.find(GetPoolIdByPGId(pg_id));
  if (pool == results_.end()) return;
  auto pg = pool->second.find(pg_id);
  if (pg == pool->second.end()) return;
  if (pg->second.erase(chunk_id) == 0) return;
  --result_count_;
  // The last chunk takes its PG's map with it, and the last PG its pool's.
  if (!pg->second.empty()) return;
  pool->second.erase(pg);
  if (pool->second.empty()) results_.erase(pool);
}

// The whole batch goes in under one lock, so a reader sees the store before or after it, never
// halfway. A result with no flags set reports a chunk without fault and deletes what was stored
// for it.
void ScrubScheduler::ScrubResultUpdate(const ResultSet& results) {
  std::unique_lock<std::shared_mutex> lock(results_lock_);
  for (const QNChunkScrubResult& result : results) {
    if (result.result_flags == 0) {
      ScrubResultDoDelete(result.chunk_id, result.pg_id);
    } else {
      ScrubResultDoUpdate(result);
    }
  }
}

void ScrubScheduler::ScrubResultDelete(uint64_t chunk_id, uint32_t pg_id) {
  std::unique_lock<std::shared_mutex> lock(results_lock_);
  ScrubResultDoDelete(chunk_id, pg_id);
}

void ScrubScheduler::ScrubResultCleanAll() {
  std::unique_lock<std::shared_mutex> lock(results_lock_);
  results_.clear();
  result_count_ = 0;
}

void ScrubScheduler::ScrubResultCleanByPGId(uint32_t pg_id) {
  std::unique_lock<std::shared_mutex> lock(results_lock_);
  auto pool = results_.find(GetPoolIdByPGId(pg_id));
  if (pool == results_.end()) return;
  auto pg = pool->second.find(pg_id);
  if (pg == pool->second.end()) return;
  // Taken off before the erase, which ends the life of the map that pg points to.
  result_count_ -= pg->second.size();
  pool->second.erase(pg);
}

void ScrubScheduler::ScrubResultCleanByPoolId(uint8_t pool_id) {
  std::unique_lock<std::shared_mutex> lock(results_lock_);
  auto pool = results_.find(pool_id);
  if (pool == results_.end()) return;
  for (const auto& pg : pool->second) result_count_ -= pg.second.size();
  results_.erase(pool);
}

namespace {

// Visits one pool's results under the caller's lock. A null fn turns the visit into a plain count.
template <typename PGs>
uint64_t VisitPGs(const PGs& pgs, const ScrubScheduler::ResultFn& fn) {
  uint64_t count = 0;
  for (const auto& pg : pgs) {
    for (const auto& chunk : pg.second) {
      if (fn) fn(chunk.second);
      ++count;
    }
  }
  return count;
}

}  // namespace

// fn runs with results_lock_ held shared, here and in the other visits, so it must not call back
// into the result methods: they take the same lock, and an update would wait for itself.
uint64_t ScrubScheduler::ForEachChunkScrubResult(const ResultFn& fn) {
  std::shared_lock<std::shared_mutex> lock(results_lock_);
  uint64_t count = 0;
  for (const auto& pool : results_) count += VisitPGs(pool.second, fn);
  return count;
}

uint64_t ScrubScheduler::ForEachScrubResultOfChunkByPoolId(uint8_t pool_id, const ResultFn& fn) {
  std::shared_lock<std::shared_mutex> lock(results_lock_);
  auto pool = results_.find(pool_id);
  return pool == results_.end() ? 0 : VisitPGs(pool->second, fn);
}

uint64_t ScrubScheduler::ForEachScrubResultOfChunkByPGId(uint32_t pg_id, const ResultFn& fn) {
  std::shared_lock<std::shared_mutex> lock(results_lock_);
  auto pool = results_.find(GetPoolIdByPGId(pg_id));
  if (pool == results_.end()) return 0;
  auto pg = pool->second.find(pg_id);
  if (pg == pool->second.end()) return 0;
  if (fn) {
    for (const auto& chunk : pg->second) fn(chunk.second);
  }
  return pg->second.size();
}

size_t ScrubScheduler::ScrubResultCount() {
  std::shared_lock<std::shared_mutex> lock(results_lock_);
  return result_count_;
}

// True means the result is stored, whether or not fn was given to receive it.
bool ScrubScheduler::QueryScrubResult(uint32_t pg_id, uint64_t chunk_id, const ResultFn& fn) {
  std::shared_lock<std::shared_mutex> lock(results_lock_);
  auto pool = results_.find(GetPoolIdByPGId(pg_id));
  if (pool == results_.end()) return false;
  auto pg = pool->second.find(pg_id);
  if (pg == pool->second.end()) return false;
  auto chunk = pg->second.find(chunk_id);
  if (chunk == pg->second.end()) return false;
  if (fn) fn(chunk->second);
  return true;
}

}  // namespace dovex::orvo::store::qn
