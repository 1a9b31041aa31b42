// Which index server stub serves each slot, shared between the view refresh
// (the one writer) and the request threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/shared_spin_lock.h"

namespace dovex::orvo::common::coordinator::orvoclient {

class KsServerStub;

// Slots are spread over 16 sub-maps, each behind its own SharedSpinLock:
// lookups take one sub-map's lock shared for a moment; a change takes one
// sub-map's lock exclusively, never two at once.
class SlotStubMap {
 public:
  using StubPtr = std::shared_ptr<KsServerStub>;

  // The stub of slot, or empty.
  StubPtr Find(int32_t slot) const;
  // Stores stub for slot unless the slot has one.
  void InsertIfAbsent(int32_t slot, StubPtr stub);
  // Removes slot's entry when keep(stub) is false; returns whether an entry
  // remains.
  bool EraseUnless(int32_t slot, const std::function<bool(const KsServerStub&)>& keep);

 private:
  struct alignas(64) Shard {
    mutable SharedSpinLock lock;
    std::unordered_map<int32_t, StubPtr> map;
  };
  static constexpr size_t kShards = 16;

  Shard& ShardOf(int32_t slot) { return shards_[static_cast<uint32_t>(slot) % kShards]; }
  const Shard& ShardOf(int32_t slot) const { return shards_[static_cast<uint32_t>(slot) % kShards]; }

  std::array<Shard, kShards> shards_;
};

inline SlotStubMap::StubPtr SlotStubMap::Find(int32_t slot) const {
  const Shard& shard = ShardOf(slot);
  SharedLock<SharedSpinLock> hold(shard.lock);
  auto it = shard.map.find(slot);
  return it == shard.map.end() ? nullptr : it->second;
}

inline void SlotStubMap::InsertIfAbsent(int32_t slot, StubPtr stub) {
  Shard& shard = ShardOf(slot);
  std::unique_lock<SharedSpinLock> hold(shard.lock);
  shard.map.try_emplace(slot, std::move(stub));
}

inline bool SlotStubMap::EraseUnless(int32_t slot, const std::function<bool(const KsServerStub&)>& keep) {
  Shard& shard = ShardOf(slot);
  std::unique_lock<SharedSpinLock> hold(shard.lock);
  auto it = shard.map.find(slot);
  if (it == shard.map.end()) return false;
  if (keep(*it->second)) return true;
  shard.map.erase(it);
  return false;
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
