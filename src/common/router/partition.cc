/*
 * Computes slots from a key's bytes, by CRC or by a sampled sum.
 */
#include "common/router/partition.h"

#include "common/crc16.h"

namespace dovex::orvo::common::router {

int32_t HashPartition::GetSlotByKey(const std::string& key) const {
  if (slot_count_ == 0) return kNoSlot;
  return static_cast<int32_t>(hash_crc16(key.data(), key.size()) % slot_count_);
}

int32_t HashRangePartition::GetSlotByKey(const std::string& key) const {
  if (slot_count_ == 0) return kNoSlot;
  const uint64_t n = key.size();
  if (n == 0) return 0;
  // A step of 8 on a 5-byte key is halved to 4, so bytes 0 and 4 are summed.
  uint64_t step = step_;
  while (step > n) step >>= 1;
  uint64_t sum = 0;
  for (uint64_t p = 0; p < n; p += step) {
    // A byte of 0xFF adds -1, which wraps modulo 2^64.
    sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(key[p])));
  }
  return static_cast<int32_t>(sum % slot_count_);
}

}  // namespace dovex::orvo::common::router
