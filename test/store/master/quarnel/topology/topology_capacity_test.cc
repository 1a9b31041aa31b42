// Capacity reports of disks and what the tree makes of them.
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "common/logger.h"
#include "log_test_support.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TopologyWorld;

// Reports give sizes in bytes while the tree's statistics count MiB, so 100 GiB is reported as 100
// * kGiB and read back as 102400.
constexpr uint64_t kGiB = 1ull << 30;

// Counts from the start of the capture, so a second call includes the lines the first one saw.
int ThresholdLines(dovex::orvo::testing::LogCapture& capture) {
  int lines = 0;
  for (const auto& record : capture.Records()) {
    if (record.message.find("threshold(") != std::string::npos) ++lines;
  }
  return lines;
}

// A new report replaces the disk's previous share in its ancestors instead of adding to it. After
// 40 and then 50 GiB free, each ancestor must show 51200 MiB available, not 92160, and a capacity
// of 102400, not 204800.
TEST(TopologyCapacityTest, ReportsMoveTheAncestorsOfInDisksOnly) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1");
  const uint32_t rack = world.AddRack("k1", root);
  const uint32_t host = world.AddHost("h1", rack);
  const uint32_t in_disk = world.AddDisk("d1", host, kDiskIn);
  const uint32_t out_disk = world.AddDisk("d2", host, kDiskOut);
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  ReportDiskInfo report;
  report.disk_id = in_disk;
  report.total_size = 100 * kGiB;
  report.avail_size = 40 * kGiB;
  ASSERT_EQ(topo.UpdateDiskStatisticNotSafe(report), kTopoOk);
  report.avail_size = 50 * kGiB;
  ASSERT_EQ(topo.UpdateDiskStatisticNotSafe(report), kTopoOk);
  // The host holds a single IN disk, so the same figures must show at each level up to the root.
  for (const auto& [type, id] : {std::make_pair(kBucketRoot, root), std::make_pair(kBucketRack, rack),
                                 std::make_pair(kBucketHost, host)}) {
    const BucketStatistic& stat = topo.GetBucketByIdNotSafe(type, id)->statistic;
    EXPECT_EQ(stat.capacity, 102400) << BucketType2Str(type);
    EXPECT_EQ(stat.available, 51200) << BucketType2Str(type);
    EXPECT_EQ(stat.available_pct, 50) << BucketType2Str(type);
  }
  // An OUT disk keeps its own figures; nothing above it moves.
  report.disk_id = out_disk;
  ASSERT_EQ(topo.UpdateDiskStatisticNotSafe(report), kTopoOk);
  EXPECT_EQ(topo.GetBucketByDiskIdNotSafe(out_disk)->statistic.capacity, 102400);
  // Had the OUT disk's 100 GiB been counted, the root would show 204800.
  EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.capacity, 102400);
  report.disk_id = 999;
  EXPECT_EQ(topo.UpdateDiskStatisticNotSafe(report), kTopoDiskNotFound);
  // A total of 0 divides nothing.
  report.disk_id = in_disk;
  report.total_size = 0;
  report.avail_size = 0;
  EXPECT_EQ(topo.UpdateDiskStatisticNotSafe(report), kTopoOk);
  // The percentage of an empty root is defined as 0, so the division by its capacity has to be
  // skipped.
  EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.available_pct, 0);
}

TEST(TopologyCapacityTest, ThresholdLinesNeedMetadataFigures) {
  dovex::orvo::testing::LogCapture capture;
  // The level is lowered so that no line is filtered out before the capture; otherwise a count of
  // 0 could pass for the wrong reason.
  Logger::SetCoreSeverityLvl(logger::trace);
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t disk = world.AddDisk("d1", world.AddHost("h1", root, kBucketRoot), kDiskIn);
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  // The console's form carries no metadata sizes: they count as neither full
  // nor free (a half-empty disk logs no threshold line), and the disk keeps
  // the metadata figures of its last report.
  ReportDiskInfo report;
  report.disk_id = disk;
  report.total_size = 1000 * kGiB;
  report.avail_size = 500 * kGiB;
  report.total_meta_size = 1000;
  report.avail_meta_size = 900;
  ASSERT_EQ(topo.UpdateDiskStatisticNotSafe(report), kTopoOk);
  ASSERT_EQ(topo.UpdateDiskStatisticNotSafe(disk, 1000, 500, 7), kTopoOk);
  EXPECT_EQ(ThresholdLines(capture), 0);
  EXPECT_EQ(topo.GetBucketByDiskIdNotSafe(disk)->total_meta_size, 1000u);
  // The root has one disk, so the util given in the console's form shows up there unchanged.
  EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.util, 7);

  // 50 GiB of 1000 free and 10% metadata free: 95% used, a full line with 5.
  report.avail_size = 50 * kGiB;
  report.avail_meta_size = 100;
  ASSERT_EQ(topo.UpdateDiskStatisticNotSafe(report), kTopoOk);
  ASSERT_EQ(topo.UpdateDiskStatisticNotSafe(report), kTopoOk);  // within 5 s: no second line
  ASSERT_EQ(ThresholdLines(capture), 1);
  for (const auto& record : capture.Records()) {
    // At trace level other lines are captured too, so those without the threshold text are passed
    // over.
    if (record.message.find("threshold(") == std::string::npos) continue;
    // The sizes are converted for the line: 1000 GiB is 1024000 MB and 50 GiB is 51200 MB. The
    // metadata sizes of 1000 and 100 bytes are below 1 KB and come out as 0KB, although the check
    // itself used them.
    EXPECT_NE(record.message.find("disk_id(1) 5% available, is larger than full threshold(90%), "
                                  "detail: vdisk_id(1) total capacity= 1024000MB, avail capacity= "
                                  "51200MB, total meta capacity= 0KB, avail meta capacty= 0KB, "
                                  "util=0%."),
              std::string::npos)
        << record.message;
  }
}

// The choice among roots compares 64-bit MiB figures, while the sums are handed out in bytes.
TEST(TopologyCapacityTest, RootChoiceAndSums) {
  TopologyWorld world;
  const uint32_t small = world.AddRoot("small", kBucketHost);
  const uint32_t huge = world.AddRoot("huge", kBucketHost);
  world.AddRoot("other", kBucketHost);
  // Beyond 32 bits of MiB, the larger root still wins.
  world.AddDisk("d1", world.AddHost("h1", small, kBucketRoot), kDiskIn, 1000, 800);
  // Cut to 32 bits this disk would look like 500 MiB with 100 available, less than the small
  // root's 1000 and 800, and the wrong root would win.
  world.AddDisk("d2", world.AddHost("h2", huge, kBucketRoot), kDiskIn, (1ll << 32) + 500,
                (1ll << 32) + 100);
  Topology& topo = world.topo();
  {
    // The lock is confined to this block; the lookups after it are called without it.
    std::unique_lock<std::shared_mutex> lock(topo.rwlock());
    for (Bucket* root : topo.GetAllBucketsOfType(kBucketRoot)) {
      // Moves the diskless root to another class, so the search for TYPE_CAPACITY is left with the
      // two roots that hold disks. No root has TYPE_HIGHPERFORM, which gives the not-found id.
      if (root->name == "other") static_cast<Root*>(root)->topo_sla = ::store::TYPE_PERFORM;
    }
  }
  EXPECT_EQ(topo.GetRootWithSLA(::store::TYPE_CAPACITY), huge);
  EXPECT_EQ(topo.GetRootWithSLA(::store::TYPE_HIGHPERFORM), kTopoNotFoundId);
  uint64_t capacity = 0, available = 0;
  ASSERT_TRUE(topo.GetSingleTopoCapacityBySafe(small, &capacity, &available));
  EXPECT_EQ(capacity, 1000ull << 20);
  topo.GetAllTopoCapacityBySafe(&capacity, &available);
  // Both outputs are overwritten with sums over the roots: 800 + (2^32 + 100) MiB, shifted by 20
  // to bytes. The root without disks adds nothing.
  EXPECT_EQ(available, ((1ull << 32) + 900) << 20);
  EXPECT_EQ(topo.GetVdiskCntByTopoId(small), 1u);
  // An unknown root id isn't an error here; the answer falls back to TYPE_CAPACITY, so a caller
  // can't tell the two apart.
  EXPECT_EQ(topo.GetTopologySLAByTopoId(12345), ::store::TYPE_CAPACITY);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
