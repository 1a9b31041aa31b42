// "pool modify": the chunk size, compression settings and folding flag of a
// pool. The map is rebuilt with the change first, then the pool list is
// written, then the registry takes the change and the map is published again
// from it, and only then is the modification answered.
#include <algorithm>
#include <mutex>

#include "orvo_log.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/pool/pool_text.h"

namespace dovex::orvo::store::qn {
namespace {

// Applies the options to *pool: "" on success, else the answer refusing them
// (nothing applied).
std::string ApplyModifyOptions(const PoolOptions& options, PoolContext* pool) {
  uint32_t comp_alg = pool->comp_alg_;
  uint32_t comp_uint_size = pool->comp_uint_size_;
  uint64_t folding = 0;
  const auto chunk_size = options.find("chunk_size");
  if (chunk_size != options.end() && !IsSupportedChunkSizeText(chunk_size->second)) {
    return "only support: 128M";
  }
  const auto alg = options.find("comp_alg");
  if (alg != options.end() && !ParseCompSettingText(alg->second, &comp_alg)) {
    return "parameter: comp_alg is error";
  }
  const auto unit = options.find("comp_uint_size");
  if (unit != options.end() && !ParseCompSettingText(unit->second, &comp_uint_size)) {
    return "parameter: comp_uint_size is error";
  }
  // The folding flag is one byte: 0 off, anything else on.
  const auto folding_size = options.find("folding_size");
  if (folding_size != options.end() && !ParseUnsignedText(folding_size->second, 255, &folding)) {
    return "parameter: folding_size is error";
  }

  if (chunk_size != options.end()) pool->chunk_size_ = kPoolChunkSize;
  pool->comp_alg_ = comp_alg;
  pool->comp_uint_size_ = comp_uint_size;
  if (folding_size != options.end()) {
    for (auto& [number, levels] : pool->pool_strategy_) {
      for (auto& [level, info] : levels) {
        info.folding_size = static_cast<int8_t>(static_cast<uint8_t>(folding));
      }
    }
  }
  return "";
}

}  // namespace

bool PoolManager::PoolToPublish(const PoolContext& asked, PoolContext* pool) {
  const uint8_t pool_id = asked.pool_id_;
  if (pool_id == QN_INVALID_POOL_ID) return false;
  if (GetPoolContextByPoolId(pool_id, pool)) {
    if (pool->version_ != asked.version_) return false;
  } else {
    if (creating_ != nullptr && creating_->pool_id_ == pool_id &&
        creating_->version_ != asked.version_) {
      return false;
    }
    *pool = asked;
  }
  ApplyChangesUnderWay(pool);
  return true;
}

void PoolManager::ApplyChangesUnderWay(PoolContext* pool) const {
  for (const auto& change : changes_under_way_[pool->pool_id_]) {
    if (change->pool_version == pool->version_) ApplyModifyOptions(change->options, pool);
  }
}

void PoolManager::EndChangeUnderWay(uint8_t pool_id,
                                    const std::shared_ptr<const PoolChange>& change) {
  auto& changes = changes_under_way_[pool_id];
  changes.erase(std::remove(changes.begin(), changes.end(), change), changes.end());
}

void PoolManager::ModifyPool(const PoolOptions& options, std::shared_ptr<RpcContext> ctx) {
  uint8_t pool_id = QN_INVALID_POOL_ID;
  const auto id_text = options.find("poolid");
  if (id_text != options.end()) ParsePoolIdText(id_text->second, &pool_id);
  QN_LOG(info) << "poolid=" << static_cast<uint32_t>(pool_id);

  auto copy = std::make_unique<PoolContext>();
  if (pool_id == QN_INVALID_POOL_ID || !GetPoolContextByPoolId(pool_id, copy.get())) {
    return ReplyAndFinish(ctx, "pool is not exist");
  }
  const std::string refusal = ApplyModifyOptions(options, copy.get());
  if (!refusal.empty()) return ReplyAndFinish(ctx, refusal);

  // Every map of the pool built from now on carries the change, until the
  // registry takes it or it is refused.
  auto change = std::make_shared<const PoolChange>(PoolChange{copy->version_, options});
  changes_under_way_[pool_id].push_back(change);
  auto map_published = [this, change, pool_id, ctx](void*, bool ok) {
    // May run on the store client's thread: the rest runs on the update
    // thread, where the pool list is encoded.
    Post([this, change, pool_id, ctx, ok] {
      if (!ok) return CallbackForModifyPool(false, "cdmap modify failed", pool_id, change, ctx);
      ModifyWritten(change, pool_id, ctx);
    });
  };
  if (maps_ == nullptr) return map_published(nullptr, true);
  // A map the store refuses (full) answers the refusal rather than waiting
  // for room: the store holds the pool as it was.
  maps_->NotifyChangeUnlessRefusedASync(*copy, nullptr, map_published);
}

// Writes the pool list with the change applied to the pool as the registry
// holds it when the write's turn comes, so that a change confirmed meanwhile
// (another modification, a new PG count, a folding flag) is kept rather than
// overwritten by an older copy.
void PoolManager::ModifyWritten(const std::shared_ptr<const PoolChange>& change,
                                uint8_t pool_id, std::shared_ptr<RpcContext> ctx) {
  PendingListWrite write;
  write.left_out = pool_id;
  write.needs_version = change->pool_version;
  write.refresh = [this, change, pool_id] {
    auto pool = std::make_shared<PoolContext>();
    GetPoolContextByPoolId(pool_id, pool.get());
    ApplyModifyOptions(change->options, pool.get());
    return std::shared_ptr<const PoolContext>(std::move(pool));
  };
  write.done = [this, pool_id, change, ctx](ListWrite outcome, const std::string& error) {
    switch (outcome) {
      case ListWrite::kPoolGone:
        EndChangeUnderWay(pool_id, change);
        return ReplyAndFinish(ctx, "pool is not exist");
      case ListWrite::kEncodeFailed: {
        const bool flag = false;
        ORVO_ASSERT(true == flag);
        return;
      }
      case ListWrite::kWritten:
        return CallbackForModifyPool(true, error, pool_id, change, ctx);
      case ListWrite::kUnanswered:
        // The change may be stored: memory takes it, and the list is
        // written again from memory until the store holds it.
        CallbackForModifyPool(true, error, pool_id, change, nullptr);
        return ReplyAndFinish(ctx, kStoreDidNotAnswer);
      case ListWrite::kStoreFailed:
        return CallbackForModifyPool(false, error, pool_id, change, ctx);
    }
  };
  WritePoolList(std::move(write));
}

void PoolManager::CallbackForModifyPool(bool success, const std::string& error, uint8_t pool_id,
                                        const std::shared_ptr<const PoolChange>& change,
                                        std::shared_ptr<RpcContext> ctx) {
  EndChangeUnderWay(pool_id, change);
  if (!success) QN_LOG(error) << "modify db is fail, err info: " << error;
  PoolContext current;
  {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    PoolContext* pool = pool_entries_[pool_id].get();
    // A pool deleted meanwhile is gone for good, and so is its change: a
    // pool created on the id since is another pool.
    if (pool == nullptr || pool->version_ != change->pool_version) {
      lock.unlock();
      if (ctx != nullptr) ReplyAndFinish(ctx, "pool is not exist");
      return;
    }
    // Onto the pool as it is now: a change the registry took since the list
    // was encoded stays.
    if (success) ApplyModifyOptions(change->options, pool);
    current = *pool;
  }
  if (!success) {
    // The map may carry the change the store refused: it is built again from
    // the pool as the registry holds it.
    if (maps_ != nullptr) maps_->NotifyChangeWithPoolASync(current, nullptr, [](void*, bool) {});
    if (ctx != nullptr) ReplyAndFinish(ctx, "modify pool write db failed");
    return;
  }
  if (maps_ == nullptr) {
    if (ctx != nullptr) ReplyAndFinish(ctx, "modify pool success");
    return;
  }
  // A publication built without the change may have landed after the
  // modification's own map: the map is published again from the registry,
  // and the answer waits until the store holds it.
  PublishThenAnswer(current, [ctx] {
    if (ctx != nullptr) ReplyAndFinish(ctx, "modify pool success");
  });
}

}  // namespace dovex::orvo::store::qn
