// The store record of the tree and of the id maxima: what is written, what a
// new leader reads back, and that a record it cannot read stops it instead of
// being taken as an empty tree.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "held_store.h"
#include "log_test_support.h"
#include "master_etcd.pb.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TestStore;
using testing::TopologyWorld;
using testing::WholeTable;

constexpr char kTopoKey[] = "/qn/topoinfo";
constexpr char kMaxKey[] = "/qn/topo/maxbucketID&maxdiskID";

TopoErr Save(TopologyWorld& world) {
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  return world.saver().SaveTopologyEtcd();
}

// One root (groups 0, 1, 2), one rack, one host, two disks (one without an
// agent address).
void BuildSaveSample(TopologyWorld& world) {
  const uint32_t root = world.AddRoot("r1");
  const uint32_t rack = world.AddRack("rack1", root);
  const uint32_t host = world.AddHost("h1", rack);
  world.AddDisk("d1", host, kDiskIn, 100, 50);
  const uint32_t second = world.AddDisk("d2", host, kDiskOut);
  Topology& topo = world.topo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  ASSERT_EQ(topo.UpdateDiskAddrNotSafe(second, "127.0.0.9:1", ""), kTopoOk);
  ASSERT_EQ(topo.SetFramework(root, "arm"), kTopoOk);
  for (const char* number : {"1", "2"}) {
    TopologyArgs args = {{"topoid", std::to_string(root)}, {"policy_number", number},
                         {"level", "1"},                   {"fault_domain", "Rack"},
                         {"protect_policy", "REP"},        {"wr_policy", "consistent"},
                         {"data_num", "1"},                {"crc_num", "1"},
                         {"degrade_size", "2"},            {"stripe_unit_size", "8K"}};
    std::string message;
    ASSERT_TRUE(topo.AddPolicy(args, &message)) << message;
  }
}

TEST(TopologySaveTest, AfterARootTheRecordDecodesWithTheDefaultGroup) {
  TopologyWorld world;
  const uint32_t root = world.AddRoot("r1");
  ASSERT_EQ(Save(world), kTopoOk);
  ::master_etcd::PTopology record;
  ASSERT_TRUE(record.ParseFromString(world.store().Get(kTopoKey)));
  ASSERT_EQ(record.roots_map_size(), 1);
  const ::master_etcd::PRoot& stored = record.roots_map(0);
  EXPECT_EQ(stored.bucket().id(), root);
  EXPECT_EQ(stored.bucket().uuid(), "r1");
  EXPECT_EQ(stored.framework(), "x86");
  ASSERT_EQ(stored.strategy_groups_size(), 1);
  EXPECT_EQ(stored.strategy_groups(0).number(), 0u);
  ASSERT_EQ(stored.strategy_groups(0).strategy_infos_size(), 1);
  const ::master_etcd::PStrategyInfo& info = stored.strategy_groups(0).strategy_infos(0);
  EXPECT_EQ(info.fault_domain(), 6u);
  EXPECT_EQ(info.protect_policy(), 2u);
  EXPECT_EQ(info.wr_policy(), 1u);
  EXPECT_EQ(info.level(), 1u);
  EXPECT_EQ(info.data_num(), 1u);
  EXPECT_EQ(info.crc_num(), 2u);
  EXPECT_EQ(info.min_size(), 1u);
  EXPECT_EQ(info.degrade_size(), 3u);
  EXPECT_EQ(info.stripe_uint_size(), 4096u);
  EXPECT_EQ(record.version(), 1u);
  EXPECT_EQ(world.store().Get(kMaxKey), std::to_string(root) + "&0");
}

TEST(TopologySaveTest, ANewLeaderReadsBackTheSameTree) {
  TestStore store;
  std::string before;
  uint64_t stored_version = 0;
  {
    TopologyWorld first(&store);
    BuildSaveSample(first);
    {
      // A disk waiting to be attached is not part of the record.
      first.Register("waiting");
    }
    ASSERT_EQ(Save(first), kTopoOk);
    before = first.Dump();
    stored_version = first.topo().version();
  }
  TopologyWorld second(&store);
  ASSERT_TRUE(second.started()) << second.init_error();
  Topology& topo = second.topo();
  std::shared_lock<std::shared_mutex> lock(topo.rwlock());
  EXPECT_EQ(topo.version(), stored_version + 5);
  EXPECT_EQ(topo.FindDisk("waiting"), 0u);
  const Root& root = *static_cast<Root*>(topo.GetAllBucketsOfType(kBucketRoot).front());
  EXPECT_EQ(root.framework, "arm");
  EXPECT_EQ(root.config_strategy.size(), 3u);
  EXPECT_EQ(root.config_strategy.at(2).at(1).stripe_unit_size, 8192u);
  const Disk* second_disk = topo.GetBucketByDiskIdNotSafe(topo.FindDisk("d2"));
  ASSERT_NE(second_disk, nullptr);
  EXPECT_EQ(second_disk->qna_addr, "127.0.0.9:1");  // the data address stands in
  EXPECT_EQ(second_disk->disk_type, "none");
  // Statistics start at 0 until the disks report; the rest is the same tree.
  const std::string after = WholeTable(topo, TreeText::Table::kTree);
  EXPECT_NE(after.find("  d1"), std::string::npos);
  EXPECT_EQ(after.size(), before.size());
}

TEST(TopologySaveTest, ALeaderThatCannotReadTheStoredTreeDoesNotStart) {
  struct Case {
    const char* what;
    std::optional<std::string> topology;  // none: no record
    std::optional<std::string> max_ids;   // none: no record
    bool fail_reads;
    std::string expected;  // in the line that ends start-up
  };
  const std::nullopt_t none = std::nullopt;
  ::master_etcd::PDiskView view;  // another record's bytes
  view.set_version(7);
  view.add_disk_info()->set_disk_id(1);
  ::master_etcd::PTopology orphan;  // a rack whose root is missing
  auto* rack = orphan.add_racks_map();
  rack->mutable_bucket()->set_id(4);
  rack->set_parent_id(3);
  rack->set_child_type(6);
  ::master_etcd::PTopology clash;  // two roots with one id
  clash.add_roots_map()->mutable_bucket()->set_id(2);
  clash.add_roots_map()->mutable_bucket()->set_id(2);
  // A host of 1,500 disks, whose disks come in more than one batch, with
  // the fault at the far end: the last disk's host is missing, or the last
  // disk repeats the first one's disk id.
  const auto large_host = [](bool orphan_last, bool repeat_disk_id) {
    ::master_etcd::PTopology record;
    auto* root = record.add_roots_map();
    root->mutable_bucket()->set_id(1);
    root->set_child_type(6);
    auto* host = record.add_hosts_map();
    host->mutable_bucket()->set_id(2);
    host->set_parent_id(1);
    host->set_child_type(7);
    constexpr uint32_t kDisks = 1500;
    for (uint32_t i = 0; i < kDisks; ++i) {
      const bool last = i + 1 == kDisks;
      auto* disk = record.add_disks_map();
      disk->mutable_bucket()->set_id(3 + i);
      disk->mutable_bucket()->set_uuid("d" + std::to_string(i));
      disk->set_disk_id(last && repeat_disk_id ? 1 : 1 + i);
      disk->set_parent_id(last && orphan_last ? 99 : 2);
      disk->set_parent_type(6);
    }
    return record.SerializeAsString();
  };
  // A record the store gave back is named, never the store blamed for it.
  const std::string cannot_build = "/qn/topoinfo holds a tree this master cannot build (";
  const Case cases[] = {
      {"unreadable store", none, none, true, TopoErr2Str(kTopoReadEtcdFailed)},
      {"empty record", "", "9&0", false,
       "/qn/topoinfo is empty, which this master never writes: put back a copy"},
      {"the disk view's bytes as the tree", view.SerializeAsString(), "9&0", false,
       "/qn/topoinfo holds fields this master never writes (field 2 of PTopology)"},
      {"empty max-id record", none, "", false,
       "/qn/topo/maxbucketID&maxdiskID is empty, which this master never writes"},
      {"large record whose last disk has no host", large_host(true, false), "9&0", false,
       cannot_build + TopoErr2Str(kTopoParentNotFound)},
      {"large record whose last disk repeats a disk id", large_host(false, true), "9&0", false,
       cannot_build},
      {"garbage record", "\xff\xff\xff", none, false,
       "/qn/topoinfo does not parse as a topology record: put back a copy"},
      {"record whose rebuild fails", orphan.SerializeAsString(), "9&0", false,
       cannot_build + TopoErr2Str(kTopoParentNotFound)},
      {"record with clashing ids", clash.SerializeAsString(), "9&0", false, cannot_build},
      {"garbage max-id record", none, "12&x", false,
       "/qn/topo/maxbucketID&maxdiskID holds \"12&x\", not two decimal ids"},
  };
  for (const Case& c : cases) {
    TestStore store;
    if (c.topology) store.Put(kTopoKey, *c.topology);
    if (c.max_ids) store.Put(kMaxKey, *c.max_ids);
    if (c.fail_reads) store.Fail();
    const int64_t revision = store.revision();
    TopologyWorld world(&store);
    store.Heal();
    EXPECT_FALSE(world.started()) << c.what;
    EXPECT_NE(world.init_error().find(c.expected), std::string::npos)
        << c.what << ": " << world.init_error();
    EXPECT_EQ(world.init_error().find(TopoErr2Str(kTopoReadEtcdFailed)) != std::string::npos,
              c.fail_reads)
        << c.what << ": " << world.init_error();
    EXPECT_EQ(store.revision(), revision) << c.what << ": nothing is written";
    EXPECT_EQ(store.Get(kTopoKey), c.topology.value_or("")) << c.what;
  }
}

TEST(TopologySaveTest, IdMaximaOnlyGrow) {
  {
    // No records at all: an empty tree, and 0&0 written.
    TestStore store;
    TopologyWorld world(&store);
    ASSERT_TRUE(world.started());
    EXPECT_EQ(store.Get(kMaxKey), "0&0");
  }
  {
    TestStore store;
    store.Put(kMaxKey, "57&12");
    TopologyWorld world(&store);
    EXPECT_EQ(world.topo().AllocateBucketId(), 58u);
    EXPECT_EQ(world.topo().AllocateDiskId(), 13u);
  }
  {
    // The tree's record holds higher maxima than the max-id record (its
    // write failed): the higher ones win.
    TestStore store;
    ::master_etcd::PTopology record;
    record.set_max_bucket_id(90);
    record.set_max_disk_id(30);
    store.Put(kTopoKey, record.SerializeAsString());
    store.Put(kMaxKey, "57&12");
    TopologyWorld world(&store);
    EXPECT_EQ(world.topo().AllocateBucketId(), 91u);
    EXPECT_EQ(world.topo().AllocateDiskId(), 31u);
  }
  BucketIdAllocator allocator;
  allocator.SetMaxBucketId(40);
  allocator.SetMaxBucketId(7);
  EXPECT_EQ(allocator.AllocBucketId(), 41u);
}

TEST(TopologySaveTest, IdsStopAtTheTopAndNeverWrap) {
  struct Case {
    uint32_t max;                   // loaded maximum
    std::vector<uint32_t> handed;   // the next allocations
  };
  const Case cases[] = {
      {4294967292u, {4294967293u, 4294967294u, 0, 0}},
      {4294967294u, {0}},
      {4294967295u, {0, 0}},  // a maximum stored before ids stopped at the top
  };
  for (const Case& c : cases) {
    BucketIdAllocator allocator;
    allocator.SetMaxBucketId(c.max);
    allocator.SetMaxDiskId(c.max);
    for (uint32_t expected : c.handed) {
      EXPECT_EQ(allocator.AllocBucketId(), expected) << c.max;
      EXPECT_EQ(allocator.AllocDiskId(), expected) << c.max;
    }
    EXPECT_FALSE(allocator.HasFreeBucketId());
    EXPECT_GE(allocator.GetMaxBucketId(), 4294967294u);
  }
}

TEST(TopologySaveTest, AFailedSaveIsReportedAndStoresNeitherRecord) {
  TopologyWorld world;
  world.AddRoot("r1");
  ASSERT_EQ(Save(world), kTopoOk);
  const std::string tree = world.store().Get(kTopoKey);
  const std::string maxima = world.store().Get(kMaxKey);
  world.AddRoot("r2");
  world.store().Fail();
  EXPECT_EQ(Save(world), kTopoWriteEtcdFailed);
  world.store().Heal();
  world.store().FailWritesAfter(0);
  EXPECT_EQ(Save(world), kTopoWriteEtcdFailed);
  world.store().Heal();
  EXPECT_EQ(world.store().Get(kTopoKey), tree);
  EXPECT_EQ(world.store().Get(kMaxKey), maxima);
  EXPECT_FALSE(world.saver().rewrite_pending());
  // Saved, the tree moves, then the maxima it raised.
  const int64_t before = world.store().revision();
  ASSERT_EQ(Save(world), kTopoOk);
  EXPECT_NE(world.store().Get(kTopoKey), tree);
  EXPECT_NE(world.store().Get(kMaxKey), maxima);
  EXPECT_EQ(world.store().revision(), before + 2);
  // A save that raises no maximum writes the tree alone.
  ASSERT_EQ(Save(world), kTopoOk);
  EXPECT_EQ(world.store().revision(), before + 3);
}

// A save answers by what the store holds: refused, the store is as it was;
// its answer lost, it is sent again and the store's answer tells; without
// any answer, the change may be stored: it stays in memory and is written
// again until the store holds it.
TEST(TopologySaveTest, ASaveAnswersByWhatTheStoreHolds) {
  const struct {
    const char* name;
    void (TestStore::*fault)();
    TopoErr answer;
    bool stored_at_once;
  } cases[] = {
      {"refused", &TestStore::Fail, kTopoWriteEtcdFailed, false},
      {"answer lost", &TestStore::LoseAnswers, kTopoOk, true},
      {"no answer", &TestStore::Unreachable, kTopoWriteUnknown, false},
  };
  for (const auto& c : cases) {
    TopologyWorld world;
    world.AddRoot("r1");
    ASSERT_EQ(Save(world), kTopoOk) << c.name;
    world.AddRoot("r2");
    (world.store().*c.fault)();
    EXPECT_EQ(Save(world), c.answer) << c.name;
    world.store().Heal();
    const bool stored = world.store().Get(kTopoKey).find("r2") != std::string::npos;
    EXPECT_EQ(stored, c.stored_at_once) << c.name;
    EXPECT_EQ(world.saver().rewrite_pending(), c.answer == kTopoWriteUnknown) << c.name;
    // Only the unanswered save is written again, from the tree as it is then.
    world.AddRoot("r3");
    world.timer.Advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(world.store().Get(kTopoKey).find("r3") != std::string::npos,
              c.answer == kTopoWriteUnknown)
        << c.name;
    EXPECT_FALSE(world.saver().rewrite_pending()) << c.name;
  }
}

// A save that got no answer may be applied late, after the master undid its
// change: it never lands over a later save; a record changed or deleted
// under the leader is written over at the store's revision, and the next
// saves go through.
TEST(TopologySaveTest, ARecordChangedUnderTheLeaderIsWrittenOverOnce) {
  TopologyWorld world;
  world.AddRoot("r1");
  ASSERT_EQ(Save(world), kTopoOk);
  const int64_t known = world.store().revision();

  // A lost save of this master lands: the next save writes over it.
  world.store().Put(kTopoKey, "landed late");
  world.AddRoot("r2");
  ASSERT_EQ(Save(world), kTopoOk);
  const std::string tree = world.store().Get(kTopoKey);
  EXPECT_NE(tree.find("r2"), std::string::npos);

  // A write guarded by a revision the record has left changes nothing.
  RecordWrite lost;
  lost.records = {{kTopoKey, "lost"}};
  lost.guard_key = kTopoKey;
  lost.guard_revision = known;
  const RecordWriteResult refused = world.store().client()->SaveRecordsToDBSync(lost);
  EXPECT_TRUE(refused.guard_failed);
  EXPECT_GT(refused.revision, known);
  EXPECT_EQ(refused.guard_value, tree);
  EXPECT_EQ(world.store().Get(kTopoKey), tree);

  // Deleted under the leader: written again, and every later save lands.
  std::string error;
  ASSERT_TRUE(world.store().client()->DeleteDataFromDBSync(kTopoKey, &error)) << error;
  for (const char* root : {"r3", "r4"}) {
    world.AddRoot(root);
    const int64_t before = world.store().revision();
    ASSERT_EQ(Save(world), kTopoOk) << root;
    EXPECT_NE(world.store().Get(kTopoKey).find(root), std::string::npos) << root;
    EXPECT_LE(world.store().revision(), before + 3) << root;
  }
}

// The id maxima never go below an id handed out: a tree written again from
// memory, filled before a registration raised them, lands after it.
TEST(TopologySaveTest, ALateTreeWriteNeverLowersTheIdMaxima) {
  dovex::orvo::testing::HeldStore held;
  TopologyWorld world(&held);
  ASSERT_TRUE(world.started()) << world.init_error();
  world.AddRoot("r1");
  ASSERT_EQ(Save(world), kTopoOk);
  held.UnanswerSyncWrites(true);
  world.AddRoot("r2");
  EXPECT_NE(Save(world), kTopoOk);
  held.UnanswerSyncWrites(false);
  held.Hold(true);
  world.timer.Advance(std::chrono::milliseconds(1000));  // the tree, written again
  ASSERT_EQ(held.Pending(), std::vector<std::string>{kTopoKey});
  const uint32_t disk = world.Register("registered-meanwhile");
  held.Complete(0);
  held.Hold(false);

  TopologyWorld next(&held);
  ASSERT_TRUE(next.started()) << next.init_error();
  EXPECT_GE(next.topo().allocator().GetMaxDiskId(), disk);
  EXPECT_NE(held.Get(kTopoKey).find("r2"), std::string::npos);
}

// A tree write logs one line with its counts, however many roots it holds.
TEST(TopologySaveTest, ATreeWriteLogsOneLineWithItsCounts) {
  TopologyWorld world;
  BuildSaveSample(world);
  for (int i = 2; i <= 200; ++i) world.AddRoot("r" + std::to_string(i));
  dovex::orvo::testing::LogCapture capture;
  Logger::SetCoreSeverityLvl(logger::info);
  ASSERT_EQ(Save(world), kTopoOk);
  Logger::SetCoreSeverityLvl(logger::trace);
  ::master_etcd::PTopology record;
  const std::string stored = world.store().Get(kTopoKey);
  ASSERT_TRUE(record.ParseFromString(stored));
  std::string lines;
  for (const auto& r : capture.Records()) lines += r.message + "\n";
  EXPECT_EQ(capture.Records().size(), 1u) << lines;
  EXPECT_EQ(capture.LastFrom("Topology record of version"),
            "Topology record of version " + std::to_string(record.version()) +
                " encoded: 200 roots with 202 strategy groups, 1 racks, 1 hosts, 2 disks, " +
                std::to_string(stored.size()) + " bytes");
}

TEST(TopologySaveTest, RecordLogLinesCarryTheStoreRevisionAndErrorCode) {
  dovex::orvo::testing::LogCapture capture;
  Logger::SetCoreSeverityLvl(logger::trace);
  TopologyWorld world;
  world.AddRoot("r1");
  const int64_t before = world.store().revision();
  ASSERT_EQ(Save(world), kTopoOk);
  // The tree and its maxima are one write.
  EXPECT_EQ(capture.LastFrom("WriteTopologyToEtcd success"),
            "WriteTopologyToEtcd success: revision=" + std::to_string(before + 1) + ", prev_kv=");
  world.store().Fail();
  EXPECT_EQ(Save(world), kTopoWriteEtcdFailed);
  world.store().Heal();
  EXPECT_EQ(capture.LastFrom("WriteTopologyToEtcd fail"),
            "WriteTopologyToEtcd fail: code=9, msg=injected failure");

  // A new leader reads the record back; another one's store fails.
  const int64_t stored = world.store().revision();
  TopologyWorld reader(&world.store());
  ASSERT_TRUE(reader.started()) << reader.init_error();
  EXPECT_EQ(capture.LastFrom("ReadTopologyFromEtcd etcd succes"),
            "ReadTopologyFromEtcd etcd succes: revision=" + std::to_string(stored) + ", size=1");
  TestStore failing;
  failing.Fail();
  TopologyWorld unread(&failing);
  failing.Heal();
  EXPECT_FALSE(unread.started());
  EXPECT_EQ(capture.LastFrom("ReadTopologyFromEtcd etcd failed"),
            "ReadTopologyFromEtcd etcd failed: code=9, msg=injected failure");
}

}  // namespace
}  // namespace dovex::orvo::store::qn
