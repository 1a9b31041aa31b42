// The key-value client's picture of the cluster's slot view: which index
// server holds each slot, the view's version, the cluster's slot count and
// the slot that every key is sent to.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/router/partition.h"
#include "common/shared_spin_lock.h"

namespace dovex::orvo::common::router {

// One index server of a slot view and the slots it holds, in the view's order.
struct ServerSlots {
  std::string address;  // dotted IPv4 address, ":" and the decimal port
  std::vector<int32_t> slots;
};

// Every client of the cluster sends every key to the lowest slot of the view
// (its first shard): keys are found only where the other clients put them.
// Safe for concurrent use: GetSlotByKey reads one atomic field; the table's
// lookups share a reader-writer lock that a view change holds exclusively.
class ShardRouter {
 public:
  // A router of the cluster's all_slots_num slots (fixed for its whole life)
  // that holds no view yet: version 0, an empty table, first shard kNoSlot.
  explicit ShardRouter(int32_t all_slots_num);
  ShardRouter(const ShardRouter&) = delete;
  ShardRouter& operator=(const ShardRouter&) = delete;

  // Replaces the table by the servers' slots (a slot listed twice belongs to
  // the later server) and keeps the low 32 bits of version. The first shard
  // is taken afresh from this view, so that keys never stay with a slot an
  // earlier view held (kNoSlot for a view without slots). The caller checks
  // that the view is newer.
  void ApplyView(int64_t version, const std::vector<ServerSlots>& servers);

  // Every slot may be routed to: true.
  bool CheckRoute(int32_t slot) const;
  // Low 32 bits of the applied view's version; 0 before the first view.
  int32_t GetViewVersion() const;
  int32_t all_slots_num() const { return all_slots_num_; }
  // The lowest slot of the applied view: the slot of every key.
  int32_t first_shard() const { return first_shard_.load(std::memory_order_acquire); }
  // The slot every key goes to, first_shard(); the key is not examined.
  int32_t GetSlotByKey(const std::string& key) const;
  // 0 and the slot's server address in *server; -1 (with *server untouched)
  // when the view has no server for slot.
  int32_t GetServerBySlot(int32_t slot, std::string* server) const;
  // GetServerBySlot of the hash partition's slot of key, against one view.
  int32_t GetServerByKey(const std::string& key, std::string* server) const;
  // A copy of the slot-to-server table.
  std::unordered_map<int32_t, std::string> slot_servers() const;

 private:
  int32_t ServerOfSlotLocked(int32_t slot, std::string* server) const;

  const int32_t all_slots_num_;
  const HashPartition partition_;
  std::atomic<int32_t> first_shard_{kNoSlot};
  mutable SharedSpinLock lock_;
  int32_t view_version_ = 0;
  std::unordered_map<int32_t, std::string> slot_servers_;
};

}  // namespace dovex::orvo::common::router
