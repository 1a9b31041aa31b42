/*
 * Keeps the capacity sums that buckets hold over the disks below them; a change is added with
 * Update and taken back out by adding its Negated form.
 */
#include "store/master/quarnel/topology/bucket_statistic.h"

namespace dovex::orvo::store::qn {

int32_t AvailablePercent(int64_t available, int64_t capacity) {
  if (capacity <= 0) return 0;
  return static_cast<int32_t>(static_cast<double>(available) * 100.0 /
                              static_cast<double>(capacity));
}

void BucketStatistic::Update(const BucketStatistic& delta) {
  capacity += delta.capacity;
  available += delta.available;
  util += delta.util;
  bucket_count += delta.bucket_count;
  disk_count += delta.disk_count;
  // Computed from the new sums because percents do not add up: 50 of 100 joined by 0 of 300 is 50
  // of 400, which gives 12.
  available_pct = AvailablePercent(available, capacity);
}

BucketStatistic BucketStatistic::Negated() const {
  BucketStatistic out;
  out.capacity = -capacity;
  out.available = -available;
  out.util = -util;
  out.bucket_count = -bucket_count;
  out.disk_count = -disk_count;
  return out;
}

}  // namespace dovex::orvo::store::qn
