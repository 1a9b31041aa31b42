// Mappings from a key to a slot number of the key-value cluster.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace dovex::orvo::common::router {

// The slot of a key that no slot can hold (a partition over zero slots).
inline constexpr int32_t kNoSlot = std::numeric_limits<int32_t>::max();

class Partition {
 public:
  virtual ~Partition() = default;
  // The slot of `key`; allocates nothing.
  virtual int32_t GetSlotByKey(const std::string& key) const = 0;
};

// hash_crc16 of the key's bytes (32-bit, see common/crc16.h) modulo the slot
// count; the empty key is slot 0. Over zero slots every key is kNoSlot.
class HashPartition : public Partition {
 public:
  explicit HashPartition(uint32_t slot_count) : slot_count_(slot_count) {}
  int32_t GetSlotByKey(const std::string& key) const override;
  uint32_t slot_count() const { return slot_count_; }

 private:
  uint32_t slot_count_;
};

// Every key is slot 0.
class RangePartition : public Partition {
 public:
  int32_t GetSlotByKey(const std::string&) const override { return 0; }
};

// The sum of every step-th byte of the key (signed bytes, from the first;
// the step is halved until it fits the key) modulo the slot count. The empty
// key is slot 0; over zero slots every key is kNoSlot; a step of 0 counts as 1.
class HashRangePartition : public Partition {
 public:
  HashRangePartition(uint32_t slot_count, uint64_t step)
      : slot_count_(slot_count), step_(step == 0 ? 1 : step) {}
  int32_t GetSlotByKey(const std::string& key) const override;

 private:
  uint32_t slot_count_;
  uint64_t step_;
};

}  // namespace dovex::orvo::common::router
