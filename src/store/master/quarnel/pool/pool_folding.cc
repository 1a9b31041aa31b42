// "pool modify --folding_syn": the folding flag of every strategy of a pool,
// changed at once. The pool's map is written within the call, then the pool
// list, where a new leader reads the pool from; the answer waits for both,
// and for the map's rewrite when the list is refused.
#include <mutex>
#include <utility>

#include "orvo_log.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/pool/pool_manager.h"

namespace dovex::orvo::store::qn {
namespace {

void SetFolding(int8_t folding_size, StrategyGroups* groups) {
  for (auto& [number, levels] : *groups) {
    for (auto& [level, info] : levels) info.folding_size = folding_size;
  }
}

}  // namespace

void PoolManager::SetFoldingSize(uint8_t pool_id, int8_t folding_size,
                                 std::shared_ptr<RpcContext> ctx) {
  StrategyGroups before;
  uint64_t version = 0;
  StoreOutcome map_written = StoreOutcome::kStored;
  {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    PoolContext* pool = pool_id == QN_INVALID_POOL_ID ? nullptr : pool_entries_[pool_id].get();
    if (pool == nullptr) {
      lock.unlock();
      QN_LOG(info) << "poolid=" << static_cast<uint32_t>(pool_id) << " is not exist";
      return ReplyAndFinish(ctx, "pool is not exist");
    }
    QN_LOG(info) << "poolid=" << static_cast<uint32_t>(pool_id) << ", name=" << pool->name_
                 << ", flag=" << static_cast<int32_t>(folding_size);
    before = pool->pool_strategy_;
    version = pool->version_;
    SetFolding(folding_size, &pool->pool_strategy_);
    // Readers of this pool wait until the new map is persisted and installed.
    if (maps_ != nullptr) map_written = maps_->NotifyChangeInUpdateThreadSync(*pool);
    if (map_written == StoreOutcome::kRefused) pool->pool_strategy_ = before;
  }
  if (map_written == StoreOutcome::kRefused) {
    QN_LOG(error) << "poolid=" << static_cast<uint32_t>(pool_id)
                  << ": folding not changed, the pool's map was not written";
    return ReplyAndFinish(ctx, "cdmap modify failed");
  }
  // The map may hold the change: memory keeps it, and the pool list carries
  // it as well.
  PendingListWrite write;
  write.left_out = pool_id;
  write.needs_version = version;
  // The list carries this folding even over a modification of the folding
  // that memory took since: the one whose list is stored last holds.
  write.refresh = [this, pool_id, folding_size] {
    auto pool = std::make_shared<PoolContext>();
    GetPoolContextByPoolId(pool_id, pool.get());
    SetFolding(folding_size, &pool->pool_strategy_);
    return std::shared_ptr<const PoolContext>(std::move(pool));
  };
  write.done = [this, pool_id, folding_size, before, map_written, ctx](
                   ListWrite outcome, const std::string& error) {
    const bool map_stored = map_written == StoreOutcome::kStored;
    switch (outcome) {
      case ListWrite::kPoolGone:
        return ReplyAndFinish(ctx, "pool is not exist");
      case ListWrite::kWritten: {
        const std::string answer = map_stored ? "set success" : kStoreDidNotAnswer;
        return FoldingListStored(pool_id, folding_size, [ctx, answer] {
          ReplyAndFinish(ctx, answer);
        });
      }
      case ListWrite::kUnanswered:
        // Memory keeps the change; the list is written again from memory
        // until the store holds it.
        return ReplyAndFinish(ctx, kStoreDidNotAnswer);
      case ListWrite::kStoreFailed:
      case ListWrite::kEncodeFailed: {
        QN_LOG(error) << "poolid=" << static_cast<uint32_t>(pool_id)
                      << ": folding taken back, the pool list was not written: " << error;
        const bool back = TakeFoldingBack(pool_id, folding_size, before);
        return ReplyAndFinish(ctx, map_stored && back ? "modify pool write db failed"
                                                      : kStoreDidNotAnswer);
      }
    }
  };
  WritePoolList(std::move(write));
}

void PoolManager::FoldingListStored(uint8_t pool_id, int8_t folding_size,
                                    std::function<void()> answer) {
  PoolContext current;
  {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    PoolContext* pool = pool_entries_[pool_id].get();
    StrategyGroups stored = pool != nullptr ? pool->pool_strategy_ : StrategyGroups{};
    SetFolding(folding_size, &stored);
    if (pool == nullptr || maps_ == nullptr || stored == pool->pool_strategy_) {
      lock.unlock();
      return answer();
    }
    pool->pool_strategy_ = std::move(stored);
    current = *pool;
  }
  PublishThenAnswer(current, std::move(answer));
}

bool PoolManager::TakeFoldingBack(uint8_t pool_id, int8_t folding_size,
                                  const StrategyGroups& before) {
  PoolContext current;
  {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    PoolContext* pool = pool_entries_[pool_id].get();
    if (pool == nullptr) return true;
    // A later change of the strategies stays, and so does its map.
    StrategyGroups changed = before;
    SetFolding(folding_size, &changed);
    if (pool->pool_strategy_ != changed) return true;
    pool->pool_strategy_ = before;
    if (maps_ == nullptr) return true;
    // Within the call, as the change was written: the answer says the map
    // is back, and readers of the pool wait for it.
    switch (maps_->NotifyChangeInUpdateThreadSync(*pool)) {
      case StoreOutcome::kStored:
        return true;
      case StoreOutcome::kUnknown:
        return false;  // written again from memory until the store holds it
      case StoreOutcome::kRefused:
        current = *pool;
        break;
    }
  }
  // Written again until the store takes it.
  maps_->NotifyChangeWithPoolASync(current, nullptr, [](void*, bool) {});
  return false;
}

}  // namespace dovex::orvo::store::qn
