// The highest bucket id and disk id handed out, shared by the topology and its
// wrapper. Ids are never reused and the maxima never move down, so that an id
// once handed out (or taken from a stored record, a storage node or a file)
// is never handed out again. Valid ids run from 1 to kMaxId: 0 names no
// bucket and no disk, and 4294967295 is what lookups answer for "none". The
// counters never wrap: once kMaxId is handed out, allocation answers 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/text_list.h"

namespace dovex::orvo::store::qn {

class BucketIdAllocator {
 public:
  BucketIdAllocator() = default;
  BucketIdAllocator(const BucketIdAllocator&) = delete;
  BucketIdAllocator& operator=(const BucketIdAllocator&) = delete;

  static constexpr uint32_t kMaxId = 4294967294u;
  // True for an id that may name a bucket or a disk.
  static constexpr bool IsValidId(uint64_t id) { return id != 0 && id <= kMaxId; }
  // The id an operator's text gives: a plain decimal (no sign, blank or
  // leading zero) up to kMaxId; nothing for any other text. "0" reads as 0,
  // which names nothing and so finds nothing.
  static std::optional<uint32_t> IdOfText(const std::string& text) {
    if (!common::IsPlainDecimal(text) || text.size() > 10) return std::nullopt;
    const uint64_t value = std::stoull(text);
    if (value > kMaxId) return std::nullopt;
    return static_cast<uint32_t>(value);
  }

  // The next id (the first is 1), or 0 when kMaxId has been handed out.
  // Any thread.
  uint32_t AllocBucketId() { return Next(max_bucket_id_); }
  uint32_t AllocDiskId() { return Next(max_disk_id_); }
  // True while the next allocation can still give an id.
  bool HasFreeBucketId() const { return max_bucket_id_.load() < kMaxId; }
  bool HasFreeDiskId() const { return max_disk_id_.load() < kMaxId; }

  // Raise the maximum to `value`; a lower value changes nothing.
  void SetMaxBucketId(uint32_t value) { Raise(max_bucket_id_, value); }
  void SetMaxDiskId(uint32_t value) { Raise(max_disk_id_, value); }

  uint32_t GetMaxBucketId() const { return max_bucket_id_.load(); }
  uint32_t GetMaxDiskId() const { return max_disk_id_.load(); }

 private:
  static uint32_t Next(std::atomic<uint32_t>& counter) {
    uint32_t held = counter.load();
    do {
      if (held >= kMaxId) return 0;
    } while (!counter.compare_exchange_weak(held, held + 1));
    return held + 1;
  }
  static void Raise(std::atomic<uint32_t>& counter, uint32_t value) {
    uint32_t held = counter.load();
    while (held < value && !counter.compare_exchange_weak(held, value)) {
    }
  }

  std::atomic<uint32_t> max_bucket_id_{0};
  std::atomic<uint32_t> max_disk_id_{0};
};

}  // namespace dovex::orvo::store::qn
