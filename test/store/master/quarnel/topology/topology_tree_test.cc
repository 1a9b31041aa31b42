// The tree's changes: what each refuses, the statistics they keep, the
// version and the vdisk events they queue.
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "quarnel.pb.h"

#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TopologyWorld;

// Checks the fixed texts of the enums, then runs the tree's calls in small worlds and compares
// result codes, ancestor statistics, version and recorded events with values worked out by hand.
// The world's builders take the tree's lock themselves, so a test builds first and only then locks
// `topo.rwlock()` for its direct calls. That mutex is not recursive: a builder called under the
// lock would lock it twice on one thread. GetTopoIdByDisk and GetQuarnelAgentAddrByVdiskId are
// called with the lock released.
TEST(TopologyTextsTest, EnumTexts) {
  // The two lookups are not inverses here: kBucketNone prints as "None", yet "None" reads back as
  // kBucketUnknown.
  EXPECT_EQ(Str2BucketType("None"), kBucketUnknown);
  EXPECT_EQ(Str2BucketType("root"), kBucketUnknown);
  EXPECT_EQ(Str2BucketType("DataCenter"), kBucketDataCenter);
  // A value that has no text gives an empty string, as with error 23 below.
  EXPECT_EQ(BucketType2Str(static_cast<BucketType>(8)), "");
  EXPECT_EQ(BucketType2Str(kBucketNone), "None");
  EXPECT_EQ(DiskStatus2Str(kDiskMaintain), "MAINTAINING");
  EXPECT_EQ(TopoErr2Str(kTopoReadEtcdFailed), "Failed to read ETCD");
  EXPECT_EQ(TopoErr2Str(kTopoWriteUnknown), "The store did not answer: the change may be stored.");
  EXPECT_EQ(TopoErr2Str(23), "");
}

TEST(TopologyTreeTest, AddRefusalsLeaveTheTreeAsItWas) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t rack_root = world.AddRoot("r2", kBucketRack);
  const uint32_t rack = world.AddRack("rack1", rack_root);
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  // Read after the building blocks have run, so the difference at the end counts the cases alone.
  const uint64_t version = topo.version();

  struct Case {
    const char* what;
    uint32_t parent;
    BucketType parent_type;
    uint32_t named_parent;  // the record's own parent id
    // 100 is an id no bucket holds, so a row that uses it can be refused only for its parent.
    uint32_t id;
    TopoErr expected;
  };
  // The rows share one tree, and the refused ones must leave id 100 free for the next. The two
  // used-id rows show that bucket ids are unique across types: a rack may take neither a rack's id
  // nor a root's.
  const Case cases[] = {
      {"rack under a root of hosts", root, kBucketRoot, 0, 100, kTopoChildTypeMismatch},
      {"rack under a missing root", 999, kBucketRoot, 0, 100, kTopoParentNotFound},
      {"rack naming another parent", rack_root, kBucketRoot, root, 100, kTopoChildHasParent},
      {"rack with a used id", rack_root, kBucketRoot, 0, rack, kTopoBucketExists},
      {"rack with a root's id", rack_root, kBucketRoot, 0, root, kTopoBucketExists},
      {"rack naming its own parent", rack_root, kBucketRoot, rack_root, 101, kTopoOk},
  };
  for (const Case& c : cases) {
    Rack record("rack-x", c.id);
    record.parent_id = c.named_parent;
    EXPECT_EQ(topo.AddRack(c.parent, c.parent_type, record), c.expected) << c.what;
  }
  // Only the last case changed something.
  EXPECT_EQ(topo.version(), version + 1);
  // rack1 and the one accepted rack-x.
  EXPECT_EQ(topo.CountBuckets(kBucketRack), 2u);

  // Same id under a new name: the name read back shows that the refused record did not overwrite
  // the stored one.
  Root again("r1-again", root, kBucketRack);
  EXPECT_EQ(topo.AddRoot(again), kTopoBucketExists);
  EXPECT_EQ(topo.GetRootNotSafe(root)->name, "r1");
}

// Only IN disks count in the statistics of the buckets above them, so each status change must add
// or take away the disk's share all the way up to the root.
TEST(TopologyTreeTest, StatisticsFollowInOutAndMaintain) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1");
  const uint32_t rack = world.AddRack("rack1", root);
  const uint32_t host = world.AddHost("h1", rack);
  const uint32_t in_disk = world.AddDisk("d1", host, kDiskIn, 1000, 333);
  const uint32_t out_disk = world.AddDisk("d2", host, kDiskOut, 500, 100);
  EXPECT_EQ(world.Get(kBucketRoot, root).statistic.capacity, 1000);
  // 333 of 1000 MiB is 33.3 percent, kept as the whole number 33; the OUT disk's 100 of 500 plays
  // no part.
  EXPECT_EQ(world.Get(kBucketRoot, root).statistic.available_pct, 33);
  EXPECT_EQ(world.Get(kBucketRoot, root).statistic.bucket_count, 3);  // rack, host, one IN disk
  EXPECT_EQ(world.Get(kBucketRack, rack).statistic.disk_count, 1);

  Topology& topo = world.topo();
  {
    std::unique_lock<std::shared_mutex> lock(topo.rwlock());
    // A copy, since the root's own statistic changes in place with the calls below.
    const BucketStatistic before = topo.GetRootNotSafe(root)->statistic;
    // IN -> MAINTAIN -> IN leaves every ancestor as it was, with a down and
    // an up event.
    EXPECT_EQ(topo.MaintainDisk(in_disk), kTopoOk);
    // d1 was the only counted disk, so the root falls from 1000 to 0.
    EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.capacity, 0);
    EXPECT_EQ(topo.InDisk(in_disk), kTopoOk);
    EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.capacity, before.capacity);
    EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.bucket_count, before.bucket_count);
    // An OUT disk counts once brought in.
    EXPECT_EQ(topo.MaintainDisk(out_disk), kTopoDiskAlreadyOut);
    EXPECT_EQ(topo.InDisk(out_disk), kTopoOk);
    // 1000 of d1 plus 500 of d2.
    EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.capacity, 1500);
    // Taking an IN disk OUT queues no event either: the expected list below ends with this disk's
    // up event.
    EXPECT_EQ(topo.OutDisk(out_disk), kTopoOk);
    EXPECT_EQ(topo.OutDisk(out_disk), kTopoOk);  // no change, no event
    // The disk manager holds the disk as down: maintenance is refused.
    world.disks.states[in_disk] = DiskDown;
    // The disk is IN, and the same call succeeded on it above; only the state set in the disk
    // manager makes the difference.
    EXPECT_EQ(topo.MaintainDisk(in_disk), kTopoDiskAlreadyDead);
    EXPECT_EQ(topo.InDisk(12345), kTopoDiskNotFound);
  }
  // In the order of the calls. Adding d1 as an IN disk queued nothing, so the list starts with the
  // maintenance.
  const std::vector<std::pair<int32_t, uint32_t>> expected = {
      {kTopoEventDown, in_disk}, {kTopoEventUp, in_disk}, {kTopoEventUp, out_disk}};
  EXPECT_EQ(world.sink.events, expected);
}

TEST(TopologyTreeTest, RemovalsPruneBottomUpAndKeepCounts) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1");
  const uint32_t rack = world.AddRack("rack1", root);
  const uint32_t host = world.AddHost("h1", rack);
  const uint32_t disk = world.AddDisk("d1", host, kDiskIn, 100, 50);
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  EXPECT_EQ(topo.RemoveRack(rack), kTopoBucketHasChildren);
  // The id exists but belongs to a rack; the lookup goes by type, so no host is found.
  EXPECT_EQ(topo.RemoveHost(rack), kTopoHostNotFound);
  // RemoveDisk takes the bucket id while InDisk and OutDisk take the disk id, hence the
  // translation. The disk is still IN here, so its removal must also take its capacity from the
  // ancestors.
  EXPECT_EQ(topo.RemoveDisk(topo.GetBucketIdByDiskId(disk)), kTopoOk);
  EXPECT_EQ(topo.InDisk(disk), kTopoDiskNotFound);
  EXPECT_EQ(topo.RemoveHost(host), kTopoOk);
  // Disk and host are gone, which leaves the rack as the root's one descendant.
  EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.bucket_count, 1);
  EXPECT_EQ(topo.GetRootNotSafe(root)->statistic.capacity, 0);
  EXPECT_EQ(topo.RemoveRack(rack), kTopoOk);
  EXPECT_EQ(topo.RemoveRoot(root), kTopoOk);
  EXPECT_EQ(topo.CountBuckets(kBucketRoot), 0u);
  // A removed bucket gives its name back.
  EXPECT_FALSE(topo.IfBucketNameExist("d1"));
}

TEST(TopologyTreeTest, UnattachedDisksAreFoundButNotInTheTree) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  const uint32_t waiting = world.Register("vd-1", "127.0.0.4:1", "node-1");
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  EXPECT_EQ(topo.GetBucketByDiskIdNotSafe(waiting), nullptr);
  EXPECT_EQ(topo.GetDiskUUID(waiting), "vd-1");
  EXPECT_EQ(topo.FindDisk("vd-1"), waiting);
  lock.unlock();
  std::string agent;
  // The vdisk was registered with an agent address, but the lookup gives no answer for it while it
  // waits.
  EXPECT_FALSE(topo.GetQuarnelAgentAddrByVdiskId(waiting, &agent));
  lock.lock();
  // Adding it while it waits is refused; taking it out first succeeds.
  Disk copy = topo.GetUnusedVdisk(waiting);
  EXPECT_EQ(topo.AddDisk(host, kBucketHost, copy), kTopoBucketExists);
  // The copy is a value with its own disk id and bucket id, so it outlives the entry removed here
  // and can be added under the same ids.
  topo.RemoveFromUnusedSetByDiskID(waiting);
  EXPECT_EQ(topo.AddDisk(host, kBucketHost, copy), kTopoOk);
  lock.unlock();
  EXPECT_EQ(topo.GetTopoIdByDisk(waiting), kTopoNotFoundId);  // OUT: no root
  lock.lock();
  EXPECT_EQ(topo.InDisk(waiting), kTopoOk);
  lock.unlock();
  EXPECT_EQ(topo.GetTopoIdByDisk(waiting), root);
}

TEST(TopologyTreeTest, DiskAttributesAndAgentCount) {
  TopologyWorld world;
  world.Register("a", "127.0.0.5:1");
  world.Register("b", "127.0.0.5:1");
  const uint32_t c = world.Register("c", "");
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  EXPECT_EQ(topo.GetUnusedHostn(), 2u);
  // With an empty host name the call changes nothing, the type included, which stays "none".
  topo.SetDiskAttrNotSafe(c, "", ::store::TYPE_HDD);
  EXPECT_EQ(topo.GetUnusedVdisk(c).disk_type, "none");
  topo.SetDiskAttrNotSafe(c, "node-9", ::store::TYPE_HDD);
  EXPECT_EQ(topo.GetUnusedVdisk(c).disk_type, "hdd");
  EXPECT_EQ(topo.GetUnusedVdisk(c).hostname, "node-9");
}

TEST(TopologyTreeTest, WalksAndSummary) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1");
  const uint32_t rack = world.AddRack("k1", root);
  const uint32_t first = world.AddHost("h1", rack);
  const uint32_t second = world.AddHost("h2", rack);
  const uint32_t a = world.AddDisk("a", first);
  const uint32_t b = world.AddDisk("b", second, kDiskMaintain);
  world.AddDisk("c", second, kDiskOut);
  const uint32_t lone_root = world.AddRoot("r2", kBucketHost);
  const uint32_t lone_host = world.AddHost("h3", lone_root, kBucketRoot);
  Topology& topo = world.topo();
  {
    std::shared_lock<std::shared_mutex> lock(topo.rwlock());
    std::vector<std::string> order;
    topo.TopoTraversalNotSafe(root, kBucketRoot, [&order](Bucket* bucket) { order.push_back(bucket->name); });
    // The walk goes level by level: h2 comes before disk a, though a lies under h1. Disks are
    // visited whatever their status.
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "k1", "h1", "h2", "a", "b", "c"}));
    Disk* disk = topo.GetBucketByDiskIdNotSafe(a);
    // The search starts at the bucket itself, so a disk is its own ancestor of type disk.
    EXPECT_EQ(topo.GetAncestorsBucketByTypeNotSafe(kBucketDisk, disk), disk);
    EXPECT_EQ(topo.GetAncestorsBucketByTypeNotSafe(kBucketRoot, disk)->id, root);
    EXPECT_EQ(topo.GetAncestorsBucketByTypeNotSafe(
                  kBucketRack, topo.GetBucketByIdNotSafe(kBucketHost, lone_host)),
              nullptr);
    EXPECT_TRUE(topo.IsDiskIDInCurBucketNotSafe(b, topo.GetBucketByIdNotSafe(kBucketRack, rack)));
    EXPECT_FALSE(topo.IsDiskIDInCurBucketNotSafe(b, topo.GetBucketByIdNotSafe(kBucketHost, first)));
    // The id is a rack's; asked for as a region, it gives null and not the rack.
    EXPECT_EQ(topo.GetBucketByIdNotSafe(kBucketRegion, rack), nullptr);
  }
  const TopologyInfo& info = world.wrapper.GetTopologyInfoSafe();
  // Counts a, b and c whatever their status, unlike a bucket's statistic, which counts IN disks
  // only.
  EXPECT_EQ(info.disk_count, 3u);
  EXPECT_EQ(info.in_disk_count, 1u);
  EXPECT_EQ(info.maintain_disk_count, 1u);
  // The OUT disk c is left out; IN and MAINTAIN disks are listed.
  EXPECT_EQ(info.disk_ids, (std::vector<uint32_t>{a, b}));
  EXPECT_TRUE(world.wrapper.CheckNameExistsSafe("h3"));
  EXPECT_FALSE(world.wrapper.CheckNameExistsSafe("h4"));
  EXPECT_EQ(topo.GetVdiskCntByTopoId(root), 3u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
