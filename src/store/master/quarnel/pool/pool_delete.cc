// "pool delete": after an explicit confirmation the pool list is written
// without the pool; once the store has it, the pool's PGs and map go and the
// registry drops the pool, and the answer waits until the store holds the
// map no more. When the write goes unanswered the pool goes from memory as
// well, but its stored map only once the list is stored.
#include <mutex>

#include "orvo_log.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/pool/pool_manager.h"

namespace dovex::orvo::store::qn {
namespace {

std::string ConfirmationText(const std::string& name) {
  return "Before deleting the pool:\n(1) Check that the pool is not in use by the file system of "
         "rezizize;\n(2) Check that the pool is not in use by other services;\nFinally, please "
         "re-enter the command: delete pool --name=" +
         name + " --are_you_sure=yes";
}

// The answer of a deletion whose pool list is stored but whose map's
// removal the store refused.
std::string MapRemovalRefusedText(const std::string& why) {
  return "The pool is deleted, but the store refused to remove its map (" + why +
         "): this leader removes it again until the store holds none; a later leader keeps "
         "it unserved, its id held, until it is removed by hand.";
}

}  // namespace

void PoolManager::DeletePool(const PoolOptions& options, std::shared_ptr<RpcContext> ctx) {
  const auto name = options.find("name");
  if (name == options.end()) return ReplyAndFinish(ctx, "miss parameters name");
  const uint8_t pool_id = IsExistPool(name->second);
  PoolContext pool;
  if (pool_id == QN_INVALID_POOL_ID || !GetPoolContextByPoolId(pool_id, &pool)) {
    return ReplyAndFinish(ctx, "pool is not exist");
  }
  const auto sure = options.find("are_you_sure");
  if (sure == options.end() || sure->second != "yes") {
    return ReplyAndFinish(ctx, ConfirmationText(name->second));
  }
  QN_LOG(info) << "pool name=" << name->second << ", poolid=" << static_cast<uint32_t>(pool_id);

  PendingListWrite write;
  write.left_out = pool_id;
  // A second deletion of the same pool finds it gone when its turn comes,
  // even when a pool of the same name took its id since.
  write.needs_version = pool.version_;
  write.done = [this, pool_id, ctx](ListWrite outcome, const std::string& error) {
    switch (outcome) {
      case ListWrite::kPoolGone:
        return ReplyAndFinish(ctx, "pool is not exist");
      case ListWrite::kEncodeFailed:
        return ReplyAndFinish(ctx, "delete pool encode failed");
      case ListWrite::kWritten:
      case ListWrite::kStoreFailed:
        return CallbackForDeletePool(outcome == ListWrite::kWritten, error, pool_id, ctx);
      case ListWrite::kUnanswered:
        // The deletion may be stored: memory takes it, and the list is
        // written again from memory until the store holds it.
        DropPoolKeepingStoredMap(pool_id);
        return ReplyAndFinish(ctx, kStoreDidNotAnswer);
    }
  };
  WritePoolList(std::move(write));
}

void PoolManager::CallbackForDeletePool(bool success, const std::string& error, uint8_t pool_id,
                                        std::shared_ptr<RpcContext> ctx) {
  if (!success) {
    QN_LOG(error) << "delete db is fail, err info: " << error;
    return ReplyAndFinish(ctx, "delete pool write db failed");
  }
  {
    // The PG registry must not take this pool's lock again while it drops
    // the PGs and the map: readers of the pool wait and then find no pool.
    std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    if (pool_entries_[pool_id] == nullptr) {
      lock.unlock();
      if (ctx != nullptr) ReplyAndFinish(ctx, "pool is not exist");
      return;
    }
    if (pool_entries_[pool_id]->available_pg_cnt_ != 0 && pgs_ != nullptr) {
      pgs_->DeletePGsByPoolId(pool_id);
    }
    pool_entries_[pool_id].reset();
  }
  changes_under_way_[pool_id].clear();
  auto answer = [ctx](StoreOutcome map_removed, const std::string& why) {
    if (ctx == nullptr) return;
    switch (map_removed) {
      case StoreOutcome::kStored:
        return ReplyAndFinish(ctx, "delete pool success");
      case StoreOutcome::kRefused:
        return ReplyAndFinish(ctx, MapRemovalRefusedText(why));
      case StoreOutcome::kUnknown:
        return ReplyAndFinish(ctx, kStoreDidNotAnswer);
    }
  };
  if (maps_ == nullptr) return answer(StoreOutcome::kStored, "");
  // Answered once the store holds no map of the pool either: a pool created
  // on the id after the answer then never meets the old map's removal.
  maps_->RemoveStoredMap(pool_id, answer);
}

void PoolManager::DropPoolKeepingStoredMap(uint8_t pool_id) {
  changes_under_way_[pool_id].clear();
  std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  if (pool_entries_[pool_id] == nullptr) return;
  const bool has_pgs = pool_entries_[pool_id]->available_pg_cnt_ != 0 && pgs_ != nullptr;
  pool_entries_[pool_id].reset();
  if (!has_pgs) return;
  pgs_->FreePGsMemoryByPoolId(pool_id);
  if (maps_ == nullptr) return;
  // A leader that follows before the list is stored may find the pool still
  // listed: it finds its map as well.
  const uint64_t removal = maps_->UnserveMap(pool_id);
  list_record_->AfterStored(
      [this, pool_id, removal] { maps_->DeleteUnservedMap(pool_id, removal); });
}

}  // namespace dovex::orvo::store::qn
