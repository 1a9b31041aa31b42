// "pool modify": the chunk size, compression settings and folding flag of a
// pool. The map is rebuilt from the changed pool first, then the pool list is
// written, and only then does the registry take the change.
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

  auto map_published = [this, options, pool_id, ctx](void*, bool ok) {
    // May run on the store client's thread: the rest runs on the update
    // thread, where the pool list is encoded.
    Post([this, options, pool_id, ctx, ok] {
      if (!ok) {
        auto pool = std::make_unique<PoolContext>();
        pool->pool_id_ = pool_id;
        return CallbackForModifyPool(false, "cdmap modify failed", std::move(pool), ctx);
      }
      ModifyWritten(options, pool_id, ctx);
    });
  };
  if (maps_ == nullptr) return map_published(nullptr, true);
  // A map the store refuses (full) answers the refusal rather than waiting
  // for room: the store holds the pool as it was.
  maps_->NotifyChangeUnlessRefusedASync(*copy, nullptr, map_published);
}

// Writes the pool list with the change. The change is applied again to the
// pool as the registry holds it when the write's turn comes, so that a
// change confirmed meanwhile (another modification, a new PG count, a
// folding flag) is kept rather than overwritten by an older copy.
void PoolManager::ModifyWritten(const PoolOptions& options, uint8_t pool_id,
                                std::shared_ptr<RpcContext> ctx) {
  auto written = std::make_shared<std::shared_ptr<const PoolContext>>();
  PendingListWrite write;
  write.left_out = pool_id;
  write.needs_pool = true;
  write.refresh = [this, options, pool_id, written] {
    auto pool = std::make_shared<PoolContext>();
    GetPoolContextByPoolId(pool_id, pool.get());
    ApplyModifyOptions(options, pool.get());
    *written = pool;
    return *written;
  };
  write.done = [this, pool_id, ctx, written](ListWrite outcome, const std::string& error) {
    switch (outcome) {
      case ListWrite::kPoolGone:
        return ReplyAndFinish(ctx, "pool is not exist");
      case ListWrite::kEncodeFailed: {
        const bool flag = false;
        ORVO_ASSERT(true == flag);
        return;
      }
      case ListWrite::kWritten:
        return CallbackForModifyPool(true, error, std::make_unique<PoolContext>(**written), ctx);
      case ListWrite::kUnanswered:
        // The change may be stored: memory takes it, and the list is
        // written again from memory until the store holds it.
        CallbackForModifyPool(true, error, std::make_unique<PoolContext>(**written), nullptr);
        return ReplyAndFinish(ctx, kStoreDidNotAnswer);
      case ListWrite::kStoreFailed: {
        auto pool = std::make_unique<PoolContext>();
        pool->pool_id_ = pool_id;
        return CallbackForModifyPool(false, error, std::move(pool), ctx);
      }
    }
  };
  WritePoolList(std::move(write));
}

void PoolManager::CallbackForModifyPool(bool success, const std::string& error,
                                        std::unique_ptr<PoolContext> pool,
                                        std::shared_ptr<RpcContext> ctx) {
  const uint8_t id = pool->pool_id_;
  if (!success) {
    QN_LOG(error) << "modify db is fail, err info: " << error;
    // The map may already carry the change: rebuild it from the pool as the
    // registry still holds it. A pool deleted meanwhile is gone for good.
    PoolContext current;
    if (!GetPoolContextByPoolId(id, &current)) return ReplyAndFinish(ctx, "pool is not exist");
    if (maps_ != nullptr) maps_->NotifyChangeWithPoolASync(current, nullptr, [](void*, bool) {});
    return ReplyAndFinish(ctx, "modify pool write db failed");
  }
  std::unique_lock<std::shared_mutex> lock(pool_locks_[id]);
  if (pool_entries_[id] == nullptr) {
    if (ctx != nullptr) ReplyAndFinish(ctx, "pool is not exist");
    return;
  }
  pool_entries_[id] = std::move(pool);
  if (ctx != nullptr) ReplyAndFinish(ctx, "modify pool success");
}

}  // namespace dovex::orvo::store::qn
