// The console's disk commands over a topology on fakes.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "disk_test_support.h"
#include "held_store.h"
#include "store/master/common/record_write.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::Execute;
using testing::TopologyWorld;

// The bounds that storage nodes' registrations fill to hold back the nodes,
// not an operator: "disk add" registers a vdisk however many the nodes have
// registered.
TEST(DiskCommandTest, TheRegistrationBoundHoldsBackNodesNotTheOperator) {
  TopologyWorld world;
  CommandHandle handle(common::SecretOptions::Product(), &world.wrapper);
  world.Register("n1");
  world.wrapper.set_vdisk_bound(1);
  {
    std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
    std::string refusal;
    ASSERT_LT(
        world.wrapper.RegisterVdisk("n2", "127.0.0.2:1", "127.0.0.3:1", 0, 0, "",
                                    TopologyWrapper::Registrar::Node("127.0.0.9:1"), &refusal),
        0);
  }
  EXPECT_EQ(Execute(handle, {"disk", "add", "--name=d1", "--addr=127.0.0.1:7001",
                             "--qna_addr=127.0.0.1:9001"}),
            "Seccess");
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  EXPECT_NE(world.topo().FindDisk("d1"), 0u);
  EXPECT_EQ(world.topo().CountDisks(), 2u);
}

// A root and a host with disks 1 (IN, at 127.0.2.1:8100), 2 and 3
// (MAINTAINING) and 4 (OUT), stored.
void AddStoredDisks(TopologyWorld& world) {
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  for (DiskStatus status : {kDiskIn, kDiskMaintain, kDiskMaintain, kDiskOut}) {
    world.AddDisk("d" + std::to_string(world.topo().CountDisks() + 1), host, status);
  }
  std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
  ASSERT_EQ(world.topo().UpdateDiskAddrNotSafe(1, "127.0.2.1:8100", "127.0.2.1:9000"), kTopoOk);
  ASSERT_EQ(world.saver().SaveTopologyEtcd(), kTopoOk);
}

// A disk command answers by what the store holds, and memory agrees with
// it: a refused save takes the change back (and its vdisk events), a lost
// answer is asked again, an unanswered save keeps the change and writes it
// again until the store holds it; a command that changes nothing writes
// nothing.
TEST(DiskCommandTest, AnAnswerSaysWhatTheStoreHolds) {
  using testing::TestStore;
  enum Fault { kRefused, kLost, kAway };
  const struct {
    std::vector<std::string> words;
    Fault fault;
    const char* answer;
    int disk;                // whose status or address the case reads
    const char* stored;      // in the store and in memory afterwards
  } cases[] = {
      {{"disk", "in", "--id=1"}, kRefused, "Success", 1, "IN"},
      {{"disk", "maintain", "--id=2"}, kRefused, "Success", 2, "MAINTAINING"},
      {{"disk", "out", "--id=2"}, kRefused, "Failed to write etcd.", 2, "MAINTAINING"},
      {{"disk", "in", "--id=3"}, kRefused, "Failed to write etcd.", 3, "MAINTAINING"},
      {{"all", "disks", "in"}, kRefused, "Failed to write etcd.", 4, "OUT"},
      {{"debug", "addr", "update", "--disk_id=1", "--addr=127.9.9.9:1",
        "--mgmt_addr=127.9.9.9:2"},
       kRefused, "Failed to write etcd.", 1, "127.0.2.1:8100"},
      {{"disk", "in", "--id=3"}, kLost, "Success", 3, "IN"},
      {{"all", "disks", "in"}, kAway, kStoreDidNotAnswer, 4, "IN"},
      {{"debug", "addr", "update", "--disk_id=1", "--addr=127.9.9.9:1",
        "--mgmt_addr=127.9.9.9:2"},
       kAway, kStoreDidNotAnswer, 1, "127.9.9.9:1"},
  };
  for (const auto& c : cases) {
    const std::string name = c.words[0] + " " + c.words[1] + " " + c.words[2];
    TopologyWorld world;
    ASSERT_NO_FATAL_FAILURE(AddStoredDisks(world));
    world.sink.events.clear();
    CommandHandle handle(common::SecretOptions::Product(), &world.wrapper);
    switch (c.fault) {
      case kRefused: world.store().Fail(); break;
      case kLost: world.store().LoseAnswers(); break;
      case kAway: world.store().Unreachable(); break;
    }
    EXPECT_EQ(Execute(handle, c.words), c.answer) << name;
    world.store().Heal();
    world.timer.Advance(std::chrono::milliseconds(1000));  // a rewrite's first try

    const auto shown = [&c](TopologyWorld& seen) {
      std::shared_lock<std::shared_mutex> lock(seen.topo().rwlock());
      const Disk* disk = seen.topo().GetBucketByDiskIdNotSafe(static_cast<uint32_t>(c.disk));
      if (disk == nullptr) return std::string("no disk");
      return std::string(c.words[0]) == "debug" ? disk->addr : DiskStatus2Str(disk->status);
    };
    EXPECT_EQ(shown(world), c.stored) << name << ": memory";
    TopologyWorld next(&world.store());
    ASSERT_TRUE(next.started()) << next.init_error();
    EXPECT_EQ(shown(next), c.stored) << name << ": the store";
    if (c.fault == kRefused) {
      EXPECT_TRUE(world.sink.events.empty()) << name;
    }
  }
}

// A command repeated after "the change may be stored" finds memory already
// as it asks; it answers "Success" only once the store holds it too, and
// until then what the first answer said.
TEST(DiskCommandTest, ARepeatedCommandAnswersWhatTheStoreHolds) {
  using testing::TestStore;
  const struct {
    std::vector<std::string> words;
    int disk;            // whose status or address the case reads
    const char* stored;  // in the store at the end
  } cases[] = {
      {{"disk", "in", "--id=3"}, 3, "IN"},
      {{"all", "disks", "in"}, 4, "IN"},
      {{"debug", "addr", "update", "--disk_id=1", "--addr=127.9.9.9:1",
        "--mgmt_addr=127.9.9.9:2"},
       1, "127.9.9.9:1"},
  };
  for (const auto& c : cases) {
    const std::string name = c.words[0] + " " + c.words[1] + " " + c.words[2];
    TopologyWorld world;
    ASSERT_NO_FATAL_FAILURE(AddStoredDisks(world));
    CommandHandle handle(common::SecretOptions::Product(), &world.wrapper);
    world.store().Unreachable();
    EXPECT_EQ(Execute(handle, c.words), kStoreDidNotAnswer) << name;
    EXPECT_EQ(Execute(handle, c.words), kStoreDidNotAnswer) << name << ", repeated";
    world.store().Heal();
    world.store().Fail();
    EXPECT_EQ(Execute(handle, c.words), kStoreDidNotAnswer) << name << ", refused";
    world.store().Heal();
    EXPECT_EQ(Execute(handle, c.words), "Success") << name << ", answered";

    TopologyWorld next(&world.store());
    ASSERT_TRUE(next.started()) << next.init_error();
    std::shared_lock<std::shared_mutex> lock(next.topo().rwlock());
    const Disk* disk = next.topo().GetBucketByDiskIdNotSafe(static_cast<uint32_t>(c.disk));
    ASSERT_NE(disk, nullptr) << name;
    EXPECT_EQ(c.words[0] == "debug" ? disk->addr : DiskStatus2Str(disk->status), c.stored)
        << name;
  }
}

// "debug addr update" takes only addresses "disk add" takes: any other
// answers as "disk add" does and leaves the disk's addresses as they were.
TEST(DiskCommandTest, AddressesAreUpdatedOnlyToIpAndPort) {
  TopologyWorld world;
  CommandHandle handle(common::SecretOptions::Product(), &world.wrapper);
  const uint32_t root = world.AddRoot("r1", kBucketHost);
  const uint32_t host = world.AddHost("h1", root, kBucketRoot);
  const uint32_t disk = world.AddDisk("d1", host);
  const auto update = [&](const std::string& addr, const std::string& mgmt_addr) {
    return Execute(handle, {"debug", "addr", "update", "--disk_id=" + std::to_string(disk),
                            "--addr=" + addr, "--mgmt_addr=" + mgmt_addr});
  };
  const auto addresses = [&] {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    const Disk* stored = world.topo().GetBucketByDiskIdNotSafe(disk);
    return stored->addr + " " + stored->qna_addr;
  };
  const std::string before = addresses();
  const std::string good = "127.0.0.4:7000";
  for (const std::string& bad : {std::string("not-an-address"), std::string(),
                                  std::string(70000, '7'), std::string(" 127.0.0.4:7000"),
                                  std::string("127.0.0.4"), std::string("0.0.0.0:7000")}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_EQ(update(bad, good), "invalid IP Address(format: ip:port)");
    EXPECT_EQ(update(good, bad), "invalid IP Address(format: ip:port)");
    EXPECT_EQ(addresses(), before);
  }
  EXPECT_EQ(update(good, "127.0.0.4:9000"), "Success");
  EXPECT_EQ(addresses(), "127.0.0.4:7000 127.0.0.4:9000");
}

// No door stores a name twice. Vdisks registered under a root's, a rack's
// and a host's names wait through autobuild, and "disk attach" refuses them
// as "disk add" refuses those names, changing nothing; the dump of a tree
// built through every door imports again.
TEST(DiskCommandTest, NoDoorStoresANameTwice) {
  TopologyWorld world;
  CommandHandle handle(common::SecretOptions::Product(), &world.wrapper);
  const auto run = [&handle](const std::vector<std::string>& words) {
    return Execute(handle, words);
  };
  // An import is answered once the file was read off the update thread.
  const auto import = [](CommandHandle& importer, const std::string& path) {
    testing::ConsoleCall call({"topo", "add", "from", "json", "--json_path=" + path});
    importer.ExecuteCommand(call.ctx());
    return call.WaitForCompletion() ? call.result() : std::string("<not answered>");
  };
  ASSERT_EQ(run({"root", "add", "--name=r1", "--ctype=Rack", "--sla=LevelCapacity"}), "Success");
  ASSERT_EQ(run({"rack", "add", "--name=k1", "--ctype=Host", "--ptype=Root", "--pid=1"}),
            "Success");
  ASSERT_EQ(run({"host", "add", "--name=h0", "--ctype=Disk", "--ptype=Rack", "--pid=2",
                 "--addr=127.0.0.1:9000"}),
            "Success");
  ASSERT_EQ(world.Get(kBucketHost, 3).name, "h0");
  const std::vector<uint32_t> named = {world.Register("r1"), world.Register("k1"),
                                       world.Register("h0")};
  world.Register("v1", "127.0.0.3:9000", "node-a");
  const uint32_t under_h0 = world.Register("v2", "127.0.0.3:9000", "h0");
  ASSERT_EQ(run({"autobuild", "--root_num=1", "--rack_num=1"}), "Success");

  const int64_t revision = world.store().revision();
  for (const uint32_t disk : named) {
    EXPECT_EQ(run({"disk", "attach", "--disk_id=" + std::to_string(disk), "--pid=3",
                   "--ptype=Host"}),
              "duplicated bucket name.");
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    EXPECT_NE(world.topo().GetUnusedVdisk(disk).id, 0u) << disk;
  }
  EXPECT_EQ(world.store().revision(), revision);
  EXPECT_EQ(run({"disk", "add", "--name=r1", "--addr=127.0.0.2:7001", "--qna_addr=127.0.0.3:1"}),
            "duplicated bucket name.");

  EXPECT_EQ(run({"disk", "attach", "--disk_id=" + std::to_string(under_h0), "--pid=3",
                 "--ptype=Host"}),
            "Success");
  EXPECT_EQ(run({"disk", "add", "--name=d9", "--addr=127.0.0.2:7009",
                 "--qna_addr=127.0.0.3:9000", "--only_regist=false", "--ptype=Host", "--pid=3"}),
            "Success");
  EXPECT_EQ(run({"topo", "framework", "--topoid=1", "--type=arm"}), "Success");
  const std::string imported = world.json_dir() + "/j1.json";
  std::ofstream(imported) << R"({"MaxBucketId": "100", "MaxDiskId": "0",
      "BucketTypes": [{"type_name": "Root"}],
      "Root": [{"name": "j1", "bucket_id": "100", "performance_level": "LevelCapacity",
                "fault_level": "Host", "child_type": "Host", "framework": "arm"}]})";
  EXPECT_EQ(import(handle, imported), "Success\n");

  const std::string document = world.Json();
  TopologyWorld second;
  const std::string dumped = second.json_dir() + "/dumped.json";
  std::ofstream(dumped) << document;
  CommandHandle second_handle(common::SecretOptions::Product(), &second.wrapper);
  EXPECT_EQ(import(second_handle, dumped), "Success\n");
  EXPECT_EQ(second.Json(), document);
  EXPECT_NE(document.find("\"framework\": \"arm\""), std::string::npos);
}

// "disk view rm" of an id the view does not hold is done already: "Success",
// and nothing written; of a disk it holds, it removes it.
TEST(DiskCommandTest, RemovingAnIdTheDiskViewDoesNotHoldSucceedsAndWritesNothing) {
  testing::DiskWorld world;
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  world.BringUp(disk);
  CommandHandle handle(common::SecretOptions::Product(), &world.topology.wrapper,
                       &world.manager());
  const int writes = world.store().writes;
  EXPECT_EQ(Execute(handle, {"disk", "view", "rm", "--id=4000000"}), "Success");
  EXPECT_EQ(world.store().writes, writes);
  EXPECT_EQ(world.manager().current_view().disks.size(), 1u);
  EXPECT_EQ(Execute(handle, {"disk", "view", "rm", "--id=" + std::to_string(disk)}), "Success");
  EXPECT_TRUE(world.manager().current_view().disks.empty());
}

// "disk view rm" answers once the view's write has ended, by its outcome:
// stored; refused, the disk back in memory as it was, as the store keeps it;
// unanswered, the removal kept, and a repeat answers "Success" once the
// store holds it.
TEST(DiskCommandTest, RemovingADiskFromTheViewAnswersWhatTheStoreHolds) {
  using dovex::orvo::testing::HeldStore;
  const struct {
    const char* name;
    std::function<void(HeldStore&)> end;
    const char* answer;
    bool kept;  // the disk in memory and in the store at the end
  } cases[] = {
      {"stored", [](HeldStore& s) { s.Complete(0); }, "Success", false},
      {"refused", [](HeldStore& s) { s.Complete(0, false, "etcdserver: no space"); },
       "Failed to write etcd.", true},
      // A write whose answer is lost is sent once more to learn the outcome.
      {"unanswered",
       [](HeldStore& s) {
         s.CompleteUnanswered(0, "Deadline Exceeded");
         s.CompleteUnanswered(0, "Deadline Exceeded");
       },
       kStoreDidNotAnswer, false},
      {"landed unanswered",
       [](HeldStore& s) {
         s.CompleteLanded(0, "Deadline Exceeded");
         s.CompleteUnanswered(0, "Deadline Exceeded");
       },
       kStoreDidNotAnswer, false},
      {"landed, told by the send again", [](HeldStore& s) {
         s.CompleteLanded(0, "Deadline Exceeded");
         s.Complete(0);
       },
       "Success", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldStore store;
    testing::DiskWorld world(&store);
    world.Start();
    const uint32_t disk = world.topology.Register("u1");
    const uint64_t session = world.BringUp(disk);
    CommandHandle handle(common::SecretOptions::Product(), &world.topology.wrapper,
                         &world.manager());
    const std::vector<std::string> words = {"disk", "view", "rm", "--id=" + std::to_string(disk)};

    store.Hold(true);
    testing::ConsoleCall call(words);
    handle.ExecuteCommand(call.ctx());
    EXPECT_EQ(call.completions(), 0);  // not before the write ends
    ASSERT_EQ(store.Pending().size(), 1u);
    c.end(store);
    ASSERT_EQ(call.completions(), 1);
    EXPECT_EQ(call.result(), c.answer);
    const DataDisk* held = world.manager().FindDisk(disk);
    EXPECT_EQ(held != nullptr, c.kept);
    EXPECT_EQ(world.manager().current_view().disks.count(disk), c.kept ? 1u : 0u);
    if (c.kept && held != nullptr) {
      EXPECT_EQ(held->state(), DiskUp);
      EXPECT_EQ(held->session_id(), session);
    }

    store.Hold(false);
    if (std::string(c.answer) == kStoreDidNotAnswer) {
      EXPECT_EQ(Execute(handle, words), "Success");
    } else {
      world.Pass();
    }
    const auto stored = testing::StoredDiskView(store);
    EXPECT_EQ(stored.disk_info_size(), c.kept ? 1 : 0);
    if (c.kept && stored.disk_info_size() == 1) {
      EXPECT_EQ(stored.disk_info(0).disk_state(), ::master_etcd::UP);
      EXPECT_EQ(stored.disk_info(0).session_id(), session);
    }
  }
}

// A disk whose first write is still on its way when it is removed: a repeat
// of the removal, which finds memory without the disk, still answers only
// once a view without it is stored, not when the write holding it lands.
TEST(DiskCommandTest, RemovingADiskAWriteOnItsWayHoldsWaitsForTheWriteWithoutIt) {
  dovex::orvo::testing::HeldStore store;
  testing::DiskWorld world(&store);
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  CommandHandle handle(common::SecretOptions::Product(), &world.topology.wrapper,
                       &world.manager());
  testing::BootstrapBatch boot;  // its write, the view with the disk up, held
  ASSERT_NO_FATAL_FAILURE(testing::BootIntoAHeldWrite(world, store, disk, &boot));

  const std::vector<std::string> words = {"disk", "view", "rm", "--id=" + std::to_string(disk)};
  testing::ConsoleCall first(words);
  handle.ExecuteCommand(first.ctx());
  testing::ConsoleCall repeat(words);
  handle.ExecuteCommand(repeat.ctx());
  ASSERT_TRUE(store.Complete(0));  // the disk is stored up
  EXPECT_EQ(repeat.completions(), 0);
  EXPECT_EQ(first.completions(), 0);
  world.Pass();
  ASSERT_EQ(store.Pending().size(), 1u);
  ASSERT_TRUE(store.Complete(0));
  EXPECT_EQ(first.result(), "Success");
  EXPECT_EQ(repeat.result(), "Success");
  EXPECT_EQ(testing::StoredDiskView(store).disk_info_size(), 0);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
