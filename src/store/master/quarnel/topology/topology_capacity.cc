// Topology: capacity statistics of disks and their propagation up the tree.
#include <algorithm>

#include "common/configs.h"
#include "common/thread_pool/ratelimit_rs.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {


// part * 100 / total in unsigned integers; `when_empty` for a total of 0.
uint64_t Percent(uint64_t part, uint64_t total, uint64_t when_empty) {
  // Multiplying before dividing keeps the integer result meaningful: 150 of 2000 gives 15000 /
  // 2000 = 7, rounded down, where dividing first would give 0.
  return total == 0 ? when_empty : part * 100 / total;
}

// At most one threshold line per 5 seconds per site; the suppressed ones are
// counted and reported by the limiter.
common::RatelimitState g_full_limit(5, 1);
// Kept apart from the full limiter, so a run of warning lines cannot use up the allowance of the
// more urgent full line.
common::RatelimitState g_warning_limit(5, 1);

// Takes the free percentage and compares its complement: 7 free means 93 used, which must be
// strictly above a threshold to log. The full threshold is tested first, so one report produces at
// most one line.
void WarnWhenFilling(const ReportDiskInfo& report, int32_t lowest_pct) {
  const auto [full, warning] = MasterConfig::GetInstance().Read([](const common::Configs& c) {
    return std::make_pair(static_cast<int32_t>(c.qn_disk_full_threshold),
                          static_cast<int32_t>(c.qn_disk_warning_threshold));
  });
  const int32_t used = 100 - lowest_pct;
  if (used > full) {
    if (common::RatelimitRS(g_full_limit, "UpdateDiskStatisticNotSafe", __LINE__)) {
      QN_LOG(warning) << "disk_id(" << report.disk_id << ") " << lowest_pct
                      << "% available, is larger than full threshold(" << full
                      << "%), detail: " << report;
    }
  } else if (used > warning) {
    if (common::RatelimitRS(g_warning_limit, "UpdateDiskStatisticNotSafe", __LINE__)) {
      QN_LOG(warning) << "disk_id(" << report.disk_id << ") " << lowest_pct
                      << "% available, is larger than warning threshold(" << warning
                      << "%), detail: " << report;
    }
  }
}

}  // namespace

// Adds the delta to the given bucket and then to each ancestor up to the root by following the
// parent links. Callers start at the parent of what changed and pass a negated delta to take a
// share away.
TopoErr Topology::UpdateBucketStatistic(Bucket* bucket, const BucketStatistic& delta) {
  while (bucket != nullptr) {
    bucket->statistic.Update(delta);
    if (bucket->type == kBucketRoot) return kTopoOk;
    bucket = GetBucketByIdNotSafe(bucket->parent_type, bucket->parent_id);
  }
  // Reached when the starting bucket is null or a parent link resolves to nothing. Buckets updated
  // before the break keep the delta.
  return kTopoBucketNotFound;
}

TopoErr Topology::ApplyDiskReport(Disk& disk, const ReportDiskInfo& report, bool with_meta) {
  BucketStatistic figures;
  figures.capacity = static_cast<int64_t>(report.total_size / kBytesPerMiB);
  figures.available = static_cast<int64_t>(report.avail_size / kBytesPerMiB);
  figures.util = report.util;
  // A change in available space alone does not mark the disk as changed.
  if (figures.capacity != disk.statistic.capacity || figures.util != disk.statistic.util) {
    disk_changes_.Changed(disk.disk_id);
  }
  if (with_meta) {
    disk.total_meta_size = report.total_meta_size;
    disk.avail_meta_size = report.avail_meta_size;
  }
  if (disk.status != kDiskIn) {
    // Counts nowhere above the disk: only its own figures change.
    figures.available_pct = figures.capacity == 0
                                ? 0
                                : static_cast<int32_t>(static_cast<float>(figures.available) /
                                                       static_cast<float>(figures.capacity) * 100);
    disk.statistic = figures;
    return kTopoOk;
  }
  // An IN disk is part of its ancestors' sums, so the report is applied to them as the old share
  // off and the new share on.
  Bucket* parent = GetBucketByIdNotSafe(disk.parent_type, disk.parent_id);
  BucketStatistic old_figures;
  old_figures.capacity = disk.statistic.capacity;
  old_figures.available = disk.statistic.available;
  old_figures.util = disk.statistic.util;
  // Must run before disk.statistic is overwritten below. With 600 MiB available before and 500
  // now, the ancestors get -600 and then +500. The counts are not filled in, since the disk itself
  // stays where it is.
  UpdateBucketStatistic(parent, old_figures.Negated());

  const uint64_t capacity_pct = Percent(report.avail_size, report.total_size, 100);
  figures.available_pct = static_cast<int32_t>(capacity_pct);
  // A report without metadata figures leaves the metadata out of the
  // thresholds instead of counting it as full.
  const uint64_t meta_pct =
      with_meta ? Percent(report.avail_meta_size, report.total_meta_size, 100) : 100;
  // The scarcer resource decides: 40% capacity and 5% metadata free are judged as 5% free, that is
  // 95% used.
  WarnWhenFilling(report, static_cast<int32_t>(std::min(capacity_pct, meta_pct)));

  const TopoErr result = UpdateBucketStatistic(parent, figures);
  // The disk takes its new figures even when the walk up failed; the caller learns of that from
  // the result.
  disk.statistic = figures;
  return result;
}

TopoErr Topology::UpdateDiskStatisticNotSafe(const ReportDiskInfo& report) {
  Disk* disk = GetBucketByDiskIdNotSafe(report.disk_id);
  if (disk == nullptr) return kTopoDiskNotFound;
  return ApplyDiskReport(*disk, report, /*with_meta=*/true);
}

TopoErr Topology::UpdateDiskStatisticNotSafe(uint32_t disk_id, int capacity_mib,
                                             int available_mib, int util) {
  Disk* disk = GetBucketByDiskIdNotSafe(disk_id);
  if (disk == nullptr) return kTopoDiskNotFound;
  ReportDiskInfo report;
  // Widened to 64 bits before the multiplication, because 4096 MiB is already 4294967296 bytes and
  // does not fit in 32 bits. ApplyDiskReport divides back to MiB.
  report.total_size = static_cast<uint64_t>(static_cast<int64_t>(capacity_mib)) * kBytesPerMiB;
  report.avail_size = static_cast<uint64_t>(static_cast<int64_t>(available_mib)) * kBytesPerMiB;
  report.util = util;
  report.disk_id = disk_id;
  return ApplyDiskReport(*disk, report, /*with_meta=*/false);
}

TopoErr Topology::UpdateDiskAddrNotSafe(uint32_t disk_id, const std::string& addr,
                                        const std::string& qna_addr) {
  Disk* disk = GetBucketByDiskIdNotSafe(disk_id);
  if (disk == nullptr) return kTopoDiskNotFound;
  disk->addr = addr;
  disk->qna_addr = qna_addr;
  return kTopoOk;
}

}  // namespace dovex::orvo::store::qn
