// Disk event collection: batching, the host walk of down disks, and the
// capacity gate of dead disks with its retry.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "store/master/quarnel/topology/disk_event_collector.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using std::chrono::milliseconds;
using testing::TopologyWorld;
using Events = std::vector<std::pair<int32_t, uint32_t>>;

// The state is stored before the event goes out, so whatever the event sets off finds the disk
// already in its new state. The exclusive lock covers only the notification and ends with this
// function. A caller must not hold the topology lock itself, because std::shared_mutex can't be
// locked again by the thread that owns it.
void Report(TopologyWorld& world, uint32_t disk_id, TopoEvent event, QNDiskState state) {
  world.disks.states[disk_id] = state;
  std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
  world.wrapper.NotifyDiskEvent(disk_id, event);
}

// Four reports go in and two events come out: the one for the OUT disk is dropped, and the
// repeated down of one disk is folded into a single event.
TEST(DiskEventCollectorTest, ReportsAreBatchedAndPassedOnInOrder) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  const uint32_t a = world.AddDisk("a", host);
  const uint32_t b = world.AddDisk("b", host);
  const uint32_t out = world.AddDisk("out", host, kDiskOut);
  // One disk of the host stays up, so the down report of the other one doesn't leave the host
  // without up disks, which would bring in the longer host dead time.
  world.disks.states[b] = DiskUp;

  Report(world, out, kTopoEventDown, DiskDown);  // not IN: ignored, nothing armed
  EXPECT_EQ(world.timer.pending(), 0u);
  Report(world, a, kTopoEventUp, DiskUp);
  Report(world, a, kTopoEventDown, DiskDown);
  Report(world, a, kTopoEventDown, DiskDown);
  // The three accepted reports share one timer; only the first arms it, and the later ones join
  // the same batch.
  EXPECT_EQ(world.timer.pending(), 1u);
  // The delay is 200 ms from the first accepted report: at 199 nothing may have been passed on,
  // and the one millisecond that follows completes it.
  world.timer.Advance(milliseconds(199));
  EXPECT_TRUE(world.sink.events.empty());
  world.timer.Advance(milliseconds(1));
  // Down first, once, then up; the up branch gives the default dead time.
  EXPECT_EQ(world.sink.events, (Events{{kTopoEventDown, a}, {kTopoEventUp, a}}));
  EXPECT_EQ(world.disks.dead_msec.at(a), 600000u);
  EXPECT_EQ(world.timer.pending(), 0u);
}

// The host dead time depends on the disks' current states, not on which of them are in the batch.
// After three of four are down the host still has an up disk and no dead time is set; the fourth
// takes the last one away.
TEST(DiskEventCollectorTest, AHostWithoutUpDisksGetsTheHostDeadTime) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  std::vector<uint32_t> disks;
  for (const char* uuid : {"a", "b", "c", "d"}) disks.push_back(world.AddDisk(uuid, host));
  for (uint32_t disk : disks) world.disks.states[disk] = DiskUp;
  for (int i = 0; i < 3; ++i) Report(world, disks[i], kTopoEventDown, DiskDown);
  world.timer.Advance(milliseconds(200));
  EXPECT_EQ(world.sink.events.size(), 3u);
  EXPECT_TRUE(world.disks.dead_msec.empty());

  Report(world, disks[3], kTopoEventDown, DiskDown);
  world.timer.Advance(milliseconds(200));
  // All four get the time, including the three whose events went out in the earlier batch, so the
  // walk covers the whole host and not just the disk reported last.
  ASSERT_EQ(world.disks.dead_msec.size(), 4u);
  for (uint32_t disk : disks) EXPECT_EQ(world.disks.dead_msec.at(disk), 7200000u);
}

// The root takes disks directly, so the walk up from the disk finds no host. That only leaves out
// the host's part; the down event itself is still passed on.
TEST(DiskEventCollectorTest, ADownDiskWithoutAHostIsSkipped) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketDisk);
  std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
  Disk disk("bare", world.topo().AllocateBucketId());
  disk.disk_id = world.topo().AllocateDiskId();
  // The disk has to be IN, since a report for a disk that isn't IN is ignored and the test would
  // then show nothing.
  disk.status = kDiskIn;
  ASSERT_EQ(world.topo().AddDisk(root, kBucketRoot, disk), kTopoOk);
  // Report takes this same lock, which isn't recursive, so it has to be released first.
  lock.unlock();
  Report(world, disk.disk_id, kTopoEventDown, DiskDown);
  world.timer.Advance(milliseconds(200));
  EXPECT_EQ(world.sink.events, (Events{{kTopoEventDown, disk.disk_id}}));
}

// One root whose up disks hold `up` (capacity, available) and one dead disk.
struct GateCase {
  const char* what;
  // One up disk for each pair; used space is capacity minus available.
  std::vector<std::pair<int64_t, int64_t>> up;
  std::pair<int64_t, int64_t> dead;
  bool passes;
};

// The gate adds the dead disk's used space to that of the root's up disks and wants the sum below
// 90% of the up disks' capacity. The dead disk's own capacity doesn't count as room.
TEST(DiskEventCollectorTest, DeadDisksPassOnlyWhileTheirRootCanRebuild) {
  // In the first case the dead disk uses 100 - 50 = 50 and the up disks 300 + 200 = 500, so 55000
  // < 90000 passes. In the third the dead disk has no figure of its own use, so the up disks'
  // average stands in: (300 + 500) / 2 = 400.
  const GateCase cases[] = {
      {"(50 + 500) * 100 < 1000 * 90", {{600, 300}, {400, 200}}, {100, 50}, true},
      {"(50 + 900) * 100 >= 1000 * 90", {{600, 100}, {400, 0}}, {100, 50}, false},
      {"nothing reported counts as an average up disk: (400 + 800) * 100 < 2000 * 90",
       {{1000, 700}, {1000, 500}}, {100, 0}, true},
      {"an up disk without capacity holds back", {{1000, 1000}, {0, 0}}, {100, 50}, false},
  };
  for (const GateCase& c : cases) {
    // A new world for each case keeps waiting disks and armed timers from reaching the next one.
    TopologyWorld world;
    const uint32_t root = world.AddRoot("r1", kBucketHost);
    const uint32_t host = world.AddHost("h1", root, kBucketRoot);
    int n = 0;
    for (const auto& [capacity, available] : c.up) {
      const uint32_t disk = world.AddDisk("up" + std::to_string(n++), host, kDiskIn, capacity, available);
      world.disks.states[disk] = DiskUp;
    }
    // The dead disk sits on another host than the up disks, so the case only works if the room is
    // summed over the root.
    const uint32_t dead =
        world.AddDisk("dead", world.AddHost("h2", root, kBucketRoot), kDiskIn, c.dead.first,
                      c.dead.second);
    Report(world, dead, kTopoEventDead, DiskDead);
    world.timer.Advance(milliseconds(200));
    const bool passed = world.sink.events == Events{{kTopoEventDead, dead}};
    EXPECT_EQ(passed, c.passes) << c.what;
    // A disk is either passed on or kept waiting, and the retry is armed just when one is waiting.
    EXPECT_EQ(world.wrapper.collector()->waiting().count(dead), c.passes ? 0u : 1u) << c.what;
    EXPECT_EQ(world.wrapper.collector()->redo_armed(), !c.passes) << c.what;
  }
}

TEST(DiskEventCollectorTest, HeldBackDisksAreRetriedUntilTheyPassOrComeBack) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  // This disk is 95% used, so the root is over the 90% mark before any dead disk is added: (50 +
  // 950) * 100 >= 1000 * 90.
  const uint32_t up = world.AddDisk("up", host, kDiskIn, 1000, 50);
  world.disks.states[up] = DiskUp;
  const uint32_t first = world.AddDisk("first", host, kDiskIn, 100, 50);
  const uint32_t second = world.AddDisk("second", host, kDiskIn, 100, 50);
  Report(world, first, kTopoEventDead, DiskDead);
  Report(world, second, kTopoEventDead, DiskDead);
  world.timer.Advance(milliseconds(200));
  EXPECT_TRUE(world.sink.events.empty());
  EXPECT_EQ(world.wrapper.collector()->waiting().size(), 2u);

  // One comes back; the other still waits for room.
  world.disks.states[first] = DiskUp;
  world.timer.Advance(milliseconds(60000));
  // The disk that came back leaves the waiting set without a dead event, because the retry looks
  // at its state again.
  EXPECT_EQ(world.wrapper.collector()->waiting(), std::set<uint32_t>{second});
  EXPECT_TRUE(world.wrapper.collector()->redo_armed());

  // Room appears: the next retry passes it and ends the retries.
  {
    std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
    // The root's only up disk now uses 1000 of 10000, so (50 + 1000) * 100 < 10000 * 90 lets the
    // dead disk through.
    ASSERT_EQ(world.topo().UpdateDiskStatisticNotSafe(up, 10000, 9000, 0), kTopoOk);
  }
  world.timer.Advance(milliseconds(60000));
  EXPECT_EQ(world.sink.events, (Events{{kTopoEventDead, second}}));
  EXPECT_TRUE(world.wrapper.collector()->waiting().empty());
  EXPECT_FALSE(world.wrapper.collector()->redo_armed());
  EXPECT_EQ(world.timer.pending(), 0u);
}

// The collection and the dead disks' retry are the master's own work: each
// one that comes due while the update queue is full runs once there is room,
// and collection goes on afterwards.
TEST(DiskEventCollectorTest, WorkDueWhileTheUpdateQueueIsFullRunsOnceThereIsRoom) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  const uint32_t up = world.AddDisk("up", host, kDiskIn, 1000, 50);
  world.disks.states[up] = DiskUp;
  const uint32_t down = world.AddDisk("down", host);
  const uint32_t dead = world.AddDisk("dead", host, kDiskIn, 100, 50);
  const uint32_t later = world.AddDisk("later", host);
  // The queue refuses work only while the timer moves, so the work comes due during the refusal.
  // The checks after each call don't advance the timer again: the work must have run by the time
  // the refusal is lifted and the helper returns.
  auto while_full = [&](milliseconds advance) {
    world.update.RefuseWith(QuarnelUpdate::Refusal::kBusy);
    world.timer.Advance(advance);
    world.update.RefuseWith(std::nullopt);
  };

  // A collection: the dead disk is held back for want of room on the root.
  Report(world, down, kTopoEventDown, DiskDown);
  Report(world, dead, kTopoEventDead, DiskDead);
  while_full(milliseconds(200));
  EXPECT_EQ(world.sink.events, (Events{{kTopoEventDown, down}}));
  EXPECT_TRUE(world.wrapper.collector()->redo_armed());

  // Its retry, once the root has room.
  {
    std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
    ASSERT_EQ(world.topo().UpdateDiskStatisticNotSafe(up, 10000, 9000, 0), kTopoOk);
  }
  while_full(milliseconds(60000));
  EXPECT_EQ(world.sink.events, (Events{{kTopoEventDown, down}, {kTopoEventDead, dead}}));
  EXPECT_FALSE(world.wrapper.collector()->redo_armed());

  // Later reports are collected again.
  Report(world, later, kTopoEventDown, DiskDown);
  // A fresh report needs the usual 200 ms again, which shows that the batch refused earlier
  // doesn't keep a new one from being armed.
  world.timer.Advance(milliseconds(200));
  EXPECT_EQ(world.sink.events, (Events{{kTopoEventDown, down},
                                       {kTopoEventDead, dead},
                                       {kTopoEventDown, later}}));
}

}  // namespace
}  // namespace dovex::orvo::store::qn
