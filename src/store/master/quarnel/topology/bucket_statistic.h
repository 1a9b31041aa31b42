// The capacity statistic of one bucket.
#pragma once

#include <cstdint>

namespace dovex::orvo::store::qn {

// The unit of the tree's capacities, in bytes.
inline constexpr uint64_t kBytesPerMiB = 1048576;

// A disk bucket holds its own figures; every other bucket holds the sums over
// the IN disks below it and the counts. A zero-initialised statistic is all 0.
struct BucketStatistic {
  int64_t capacity = 0;        // MiB
  int64_t available = 0;       // MiB
  int32_t available_pct = 0;   // recomputed from the sums, never summed
  int32_t util = 0;
  int32_t bucket_count = 0;    // racks, hosts and IN disks below
  int32_t disk_count = 0;      // IN disks below

  // Adds the delta's capacity, available, util and counts (its own percent is
  // ignored), then recomputes the percent: available * 100 / capacity,
  // truncated, or 0 when the capacity is 0.
  void Update(const BucketStatistic& delta);

  // The same figures with every sign turned: the delta that takes this one
  // back out (the percent is not carried).
  BucketStatistic Negated() const;
};

// available * 100 / capacity in double precision, truncated; 0 when the
// capacity is not positive.
int32_t AvailablePercent(int64_t available, int64_t capacity);

}  // namespace dovex::orvo::store::qn
