#include "common/router/shard_router.h"

#include <mutex>

namespace dovex::orvo::common::router {

namespace {
uint32_t SlotCount(int32_t all_slots_num) { return all_slots_num > 0 ? static_cast<uint32_t>(all_slots_num) : 0; }
}  // namespace

ShardRouter::ShardRouter(int32_t all_slots_num) : partition_(SlotCount(all_slots_num)) {}

void ShardRouter::ApplyView(int64_t version, int32_t all_slots_num, const std::vector<ServerSlots>& servers) {
  std::unordered_map<int32_t, std::string> table;
  for (const ServerSlots& server : servers) {
    for (int32_t slot : server.slots) table[slot] = server.address;
  }
  std::unique_lock<SharedSpinLock> hold(lock_);
  slot_servers_.swap(table);
  partition_ = HashPartition(SlotCount(all_slots_num));
  view_version_ = static_cast<int32_t>(version);
}

int32_t ShardRouter::GetViewVersion() const {
  SharedLock<SharedSpinLock> hold(lock_);
  return view_version_;
}

int32_t ShardRouter::all_slots_num() const {
  SharedLock<SharedSpinLock> hold(lock_);
  return static_cast<int32_t>(partition_.slot_count());
}

int32_t ShardRouter::GetSlotByKey(const std::string& key) const {
  SharedLock<SharedSpinLock> hold(lock_);
  return partition_.GetSlotByKey(key);
}

int32_t ShardRouter::GetServerBySlot(int32_t slot, std::string* server) const {
  SharedLock<SharedSpinLock> hold(lock_);
  return ServerOfSlotLocked(slot, server);
}

int32_t ShardRouter::GetServerByKey(const std::string& key, std::string* server) const {
  SharedLock<SharedSpinLock> hold(lock_);
  return ServerOfSlotLocked(partition_.GetSlotByKey(key), server);
}

std::unordered_map<int32_t, std::string> ShardRouter::slot_servers() const {
  SharedLock<SharedSpinLock> hold(lock_);
  return slot_servers_;
}

int32_t ShardRouter::ServerOfSlotLocked(int32_t slot, std::string* server) const {
  auto it = slot_servers_.find(slot);
  if (it == slot_servers_.end()) return -1;
  *server = it->second;
  return 0;
}

}  // namespace dovex::orvo::common::router
