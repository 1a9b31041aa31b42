/*
 * Keeps the slot table of the latest view and answers lookups from it. ApplyView replaces the
 * table under the exclusive lock, while lookups share that lock. The first shard is atomic and
 * read without it, so a view change may fall between GetSlotByKey and GetServerBySlot.
 */
#include "common/router/shard_router.h"

#include <algorithm>
#include <mutex>

namespace dovex::orvo::common::router {

namespace {
uint32_t SlotCount(int32_t all_slots_num) { return all_slots_num > 0 ? static_cast<uint32_t>(all_slots_num) : 0; }
}  // namespace

ShardRouter::ShardRouter(int32_t all_slots_num)
    : all_slots_num_(all_slots_num), partition_(SlotCount(all_slots_num)) {}

void ShardRouter::ApplyView(int64_t version, const std::vector<ServerSlots>& servers) {
  std::unordered_map<int32_t, std::string> table;
  int32_t first = kNoSlot;
  for (const ServerSlots& server : servers) {
    for (int32_t slot : server.slots) {
      table[slot] = server.address;
      first = std::min(first, slot);
    }
  }
  // The new table is built before locking, and the old one, swapped into `table`, is freed after
  // `hold` is released, so readers wait only for the swap.
  std::unique_lock<SharedSpinLock> hold(lock_);
  slot_servers_.swap(table);
  view_version_ = static_cast<int32_t>(version);
  first_shard_.store(first, std::memory_order_release);
}

bool ShardRouter::CheckRoute(int32_t) const { return true; }

int32_t ShardRouter::GetViewVersion() const {
  SharedLock<SharedSpinLock> hold(lock_);
  return view_version_;
}

int32_t ShardRouter::GetSlotByKey(const std::string&) const { return first_shard(); }

int32_t ShardRouter::GetServerBySlot(int32_t slot, std::string* server) const {
  SharedLock<SharedSpinLock> hold(lock_);
  return ServerOfSlotLocked(slot, server);
}

int32_t ShardRouter::GetServerByKey(const std::string& key, std::string* server) const {
  SharedLock<SharedSpinLock> hold(lock_);
  // This slot comes from hashing the key, not from first_shard().
  return ServerOfSlotLocked(partition_.GetSlotByKey(key), server);
}

std::unordered_map<int32_t, std::string> ShardRouter::slot_servers() const {
  SharedLock<SharedSpinLock> hold(lock_);
  return slot_servers_;
}

int32_t ShardRouter::ServerOfSlotLocked(int32_t slot, std::string* server) const {
  // Uses find because operator[] would insert, which holders of a shared lock must not do.
  auto it = slot_servers_.find(slot);
  if (it == slot_servers_.end()) return -1;
  *server = it->second;
  return 0;
}

}  // namespace dovex::orvo::common::router
