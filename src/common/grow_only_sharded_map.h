#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/shared_spin_lock.h"

namespace dovex::orvo::common {

// A concurrent map that only grows: an entry, once added, is never changed or
// removed, so a reference to a stored value stays valid until the map is
// destroyed. Keys are spread over 2^kShardBits shards, each an unordered map
// behind its own SharedSpinLock: lookups of one shard run side by side under
// the shared hold, and an insert blocks only its own shard.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          unsigned kShardBits = 4>
class GrowOnlyShardedMap {
 public:
  GrowOnlyShardedMap() = default;
  GrowOnlyShardedMap(const GrowOnlyShardedMap&) = delete;
  GrowOnlyShardedMap& operator=(const GrowOnlyShardedMap&) = delete;

  // The value stored under `key`, or nullptr.
  const Value* Find(const Key& key) const {
    const Shard& shard = ShardOf(key);
    SharedLock<SharedSpinLock> hold(shard.lock);
    auto it = shard.map.find(key);
    return it == shard.map.end() ? nullptr : &it->second;
  }

  // Stores `value` under `key` unless the key is there already, and returns
  // the stored value: the earlier one when another caller got there first.
  const Value& Insert(const Key& key, Value value) {
    Shard& shard = ShardOf(key);
    std::unique_lock<SharedSpinLock> hold(shard.lock);
    return shard.map.try_emplace(key, std::move(value)).first->second;
  }

  // The value stored under `key`; when there is none, stores `make()` first.
  // `make` runs at most once per key, while the key's shard is held
  // exclusively, so it must not use this map. If it throws, nothing is stored
  // and the exception propagates.
  template <typename Make>
  const Value& FindOrInsertWith(const Key& key, Make&& make) {
    if (const Value* found = Find(key)) return *found;
    Shard& shard = ShardOf(key);
    std::unique_lock<SharedSpinLock> hold(shard.lock);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) it = shard.map.emplace(key, make()).first;
    return it->second;
  }

  size_t Size() const {
    size_t size = 0;
    for (const Shard& shard : shards_) {
      SharedLock<SharedSpinLock> hold(shard.lock);
      size += shard.map.size();
    }
    return size;
  }

 private:
  // One cache line per shard, so that holders of neighbouring shards do not
  // contend on the same line.
  struct alignas(64) Shard {
    mutable SharedSpinLock lock;
    std::unordered_map<Key, Value, Hash> map;
  };

  Shard& ShardOf(const Key& key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardOf(const Key& key) const { return shards_[ShardIndex(key)]; }

  // Fibonacci hashing: the top bits of the product depend on every bit of
  // the hash, which matters for identity hashes of small integers.
  static size_t ShardIndex(const Key& key) {
    uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> (64 - kShardBits));
  }

  Shard shards_[size_t{1} << kShardBits];
};

}  // namespace dovex::orvo::common
