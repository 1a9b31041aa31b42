// The key-value client's picture of the cluster's slot view: which index
// server holds each slot, the view's version, and the hash partition that
// maps every key to its slot.
#pragma once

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

// Safe for concurrent use: lookups share a reader-writer lock that a view
// change holds exclusively, so a key is always routed against one whole view.
class ShardRouter {
 public:
  // A router over all_slots_num slots that holds no view yet (version 0, an
  // empty table).
  explicit ShardRouter(int32_t all_slots_num);
  ShardRouter(const ShardRouter&) = delete;
  ShardRouter& operator=(const ShardRouter&) = delete;

  // Replaces the table by the servers' slots (a slot listed twice belongs to
  // the later server), takes the view's slot count for the partition and keeps
  // the low 32 bits of version. The caller checks that the view is newer.
  void ApplyView(int64_t version, int32_t all_slots_num, const std::vector<ServerSlots>& servers);

  // Low 32 bits of the applied view's version; 0 before the first view.
  int32_t GetViewVersion() const;
  int32_t all_slots_num() const;
  // The slot of key under the current view's partition (kNoSlot over zero slots).
  int32_t GetSlotByKey(const std::string& key) const;
  // 0 and the slot's server address in *server; -1 (with *server untouched)
  // when the view has no server for slot.
  int32_t GetServerBySlot(int32_t slot, std::string* server) const;
  // GetServerBySlot of GetSlotByKey(key), against one view.
  int32_t GetServerByKey(const std::string& key, std::string* server) const;
  // A copy of the slot-to-server table.
  std::unordered_map<int32_t, std::string> slot_servers() const;

 private:
  int32_t ServerOfSlotLocked(int32_t slot, std::string* server) const;

  mutable SharedSpinLock lock_;
  int32_t view_version_ = 0;
  HashPartition partition_;
  std::unordered_map<int32_t, std::string> slot_servers_;
};

}  // namespace dovex::orvo::common::router
