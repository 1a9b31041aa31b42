// The highest bucket id and disk id handed out, shared by the topology and its
// wrapper. Ids are never reused and the maxima never move down, so that an id
// once handed out (or taken from a stored record, a storage node or a file)
// is never handed out again.
#pragma once

#include <atomic>
#include <cstdint>

namespace dovex::orvo::store::qn {

class BucketIdAllocator {
 public:
  BucketIdAllocator() = default;
  BucketIdAllocator(const BucketIdAllocator&) = delete;
  BucketIdAllocator& operator=(const BucketIdAllocator&) = delete;

  // The next id (the first is 1). Any thread.
  uint32_t AllocBucketId() { return max_bucket_id_.fetch_add(1) + 1; }
  uint32_t AllocDiskId() { return max_disk_id_.fetch_add(1) + 1; }

  // Raise the maximum to `value`; a lower value changes nothing.
  void SetMaxBucketId(uint32_t value) { Raise(max_bucket_id_, value); }
  void SetMaxDiskId(uint32_t value) { Raise(max_disk_id_, value); }

  uint32_t GetMaxBucketId() const { return max_bucket_id_.load(); }
  uint32_t GetMaxDiskId() const { return max_disk_id_.load(); }

 private:
  static void Raise(std::atomic<uint32_t>& counter, uint32_t value) {
    uint32_t held = counter.load();
    while (held < value && !counter.compare_exchange_weak(held, value)) {
    }
  }

  std::atomic<uint32_t> max_bucket_id_{0};
  std::atomic<uint32_t> max_disk_id_{0};
};

}  // namespace dovex::orvo::store::qn
