// The disk manager over fakes: the store record and its write protocol, the
// liveness check on a manual clock, and how batches are answered.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../console/command_test_support.h"
#include "disk_test_support.h"
#include "held_store.h"
#include "log_test_support.h"
#include "store/master/common/record_write.h"
#include "store/master/quarnel/disk/disk_links.h"

namespace dovex::orvo::store::qn {
namespace {

using std::chrono::milliseconds;
using testing::AddBootstrap;
using testing::AddHeartbeat;
using testing::AnswerText;
using testing::BootstrapBatch;
using testing::DiskWorld;
using testing::HeartbeatBatch;
using testing::NodeRecord;
using testing::RegisterBatch;
using testing::ScriptedStore;

// (disk id, stored state, session) of every entry of the stored view.
struct Stored {
  uint64_t disk_id;
  ::master_etcd::PDiskState state;
  uint64_t session_id;
  bool operator==(const Stored& o) const {
    return disk_id == o.disk_id && state == o.state && session_id == o.session_id;
  }
};
std::vector<Stored> Entries(const ::master_etcd::PDiskView& view) {
  std::vector<Stored> entries;
  for (const auto& e : view.disk_info()) {
    entries.push_back({e.disk_id(), e.disk_state(), e.session_id()});
  }
  return entries;
}
void PrintTo(const Stored& s, std::ostream* os) {
  *os << "{" << s.disk_id << ", " << s.state << ", " << s.session_id << "}";
}
std::vector<Stored> StoredEntries(ClientIntf& store) {
  return Entries(testing::StoredDiskView(store));
}

TEST(DiskManagerTest, ABootstrapIsAnsweredWhenTheWriteRecordingItEnds) {
  DiskWorld world;
  world.Start();
  const uint32_t disk = world.topology.Register("u1");

  BootstrapBatch boot;
  AddBootstrap(&boot, disk, 77);
  world.Bootstrap(&boot);
  EXPECT_FALSE(boot.answered());
  EXPECT_EQ(world.StateOf(disk), PersistingForUp);
  world.Pass();
  ASSERT_TRUE(boot.answered());
  const auto& answer = boot.ack.ack(0);
  EXPECT_EQ(AnswerText(answer), "ok");
  EXPECT_EQ(answer.session_id(), 1u);
  EXPECT_EQ(answer.master_version(), 1000u);
  EXPECT_EQ(answer.master_name(), "127.0.0.1:9001");
  EXPECT_EQ(boot.ack.cdmap_info_size(), 0);
  const auto stored = world.store().StoredView();
  EXPECT_EQ(stored.version(), 1u);
  EXPECT_EQ(Entries(stored), (std::vector<Stored>{{disk, ::master_etcd::UP, 1}}));
  EXPECT_EQ(world.manager().PersistedViewText(),
            "DiskViewVersion:    1\nDiskId\t\tDiskState\t\tDiskVersion\n1\t\tDiskUp\t\t1\n");
  // The console's dump answers that text, once.
  testing::ConsoleCall dump({"disk", "view", "dump"});
  world.manager().DumpDiskView(dump.ctx());
  EXPECT_EQ(dump.completions(), 1);
  EXPECT_EQ(dump.result(), world.manager().PersistedViewText());
}

TEST(DiskManagerTest, OnlyDisksTheTopologyKnowsAreCreatedByABootstrap) {
  DiskWorld world;
  world.Start();
  const uint32_t known = world.topology.Register("u1");
  BootstrapBatch boot;
  AddBootstrap(&boot, 99, 1);
  AddBootstrap(&boot, (1ull << 32) + known, 1);  // not cut to `known`
  world.Bootstrap(&boot);
  ASSERT_TRUE(boot.answered());
  EXPECT_EQ(AnswerText(boot.ack.ack(0)), "Disk ID 99 is not registered, register it first");
  EXPECT_EQ(AnswerText(boot.ack.ack(1)), "Disk ID 4294967297 is above 4294967295");
  EXPECT_EQ(boot.ack.ack(1).disk_id(), (1ull << 32) + known);
  EXPECT_TRUE(world.manager().disks().empty());
  EXPECT_TRUE(world.manager().current_view().disks.empty());

  // Registration does not cut a disk id either.
  RegisterBatch reg;
  *reg.request.add_reqs() = NodeRecord("u1", (1ull << 32) + known);
  world.manager().HandleRegisterRequest(&reg.request, &reg.ack, &reg.done, "127.0.0.5:1");
  ASSERT_TRUE(reg.answered());
  EXPECT_EQ(reg.ack.acks(0).disk_id(), 0u);
  EXPECT_EQ(AnswerText(reg.ack.acks(0)), "Disk ID 4294967297 is above 4294967295");
}

TEST(DiskManagerTest, ADiskIdAboveTheSignedRangeIsRegisteredWhole) {
  DiskWorld world;
  world.Start();
  // Ids handed out up to near it: a node names ids only so far above.
  world.topology.topo().allocator().SetMaxDiskId(2999999999u);
  RegisterBatch reg;
  // A disk id above INT32_MAX, within the 32-bit id range.
  *reg.request.add_reqs() = NodeRecord("u-high", 3000000000ull);
  world.manager().HandleRegisterRequest(&reg.request, &reg.ack, &reg.done, "127.0.0.5:1");
  ASSERT_TRUE(reg.answered());
  EXPECT_TRUE(reg.ack.acks(0).success()) << AnswerText(reg.ack.acks(0));
  EXPECT_EQ(reg.ack.acks(0).disk_id(), 3000000000ull);
}

// A new vdisk refused for the bucket id it names is told that reason, not
// that its uuid is known.
TEST(DiskManagerTest, ARefusedRegistrationNamesItsReason) {
  DiskWorld world;
  world.Start();
  const uint32_t known = world.topology.Register("u1");
  const uint32_t used_bucket = world.topology.AddRoot("r1");
  struct Case {
    uint64_t bucket_id;
    std::string reason;
  };
  const Case cases[] = {
      {1ull << 32, "bucket id 4294967296 is above 4294967295"},
      {(1ull << 32) + 3, "bucket id 4294967299 is above 4294967295"},
      {1ull << 63, "bucket id 9223372036854775808 is above 4294967295"},
      {UINT64_MAX, "bucket id 18446744073709551615 is above 4294967295"},
      {used_bucket, "bucket id " + std::to_string(used_bucket) + " is already used"},
  };
  for (const Case& c : cases) {
    RegisterBatch reg;
    ::store::RegisterDiskRequest record = NodeRecord("bid-103", known + 1);
    record.set_bucket_id(c.bucket_id);
    *reg.request.add_reqs() = record;
    world.manager().HandleRegisterRequest(&reg.request, &reg.ack, &reg.done, "127.0.0.5:1");
    ASSERT_TRUE(reg.answered());
    const std::string answer = AnswerText(reg.ack.acks(0));
    EXPECT_FALSE(reg.ack.acks(0).success()) << c.bucket_id;
    EXPECT_NE(answer.find("Vdisk bid-103 not registered: "), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    EXPECT_EQ(world.topology.topo().FindDisk("bid-103"), 0u) << c.bucket_id;
  }
}

TEST(DiskManagerTest, HeartbeatBatchesAnswerEveryEntryOnceWithTheMaps) {
  class TwoPools : public CDMapVersionSource {
   public:
    void ListCDMapVersion(CDMapVersionList* versions) override {
      versions->push_back({1, {10, 2}});
      versions->push_back({3, {7, 1}});
    }
    void ServeDiskSessions() override {}
  } pools;
  DiskWorld world;
  world.manager().SetCDMapVersionSource(&pools);
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  const uint64_t session = world.BringUp(disk);

  HeartbeatBatch empty;
  world.Heartbeat(&empty);
  EXPECT_TRUE(empty.answered());
  EXPECT_EQ(empty.ack.ack_size(), 0);
  EXPECT_EQ(empty.ack.cdmap_info_size(), 0);

  HeartbeatBatch batch;
  AddHeartbeat(&batch, disk, session, 555);
  AddHeartbeat(&batch, 99, 1);
  AddHeartbeat(&batch, disk, session + 1);
  world.Heartbeat(&batch);
  ASSERT_TRUE(batch.answered());
  ASSERT_EQ(batch.ack.ack_size(), 3);
  EXPECT_EQ(AnswerText(batch.ack.ack(0)), "ok");
  EXPECT_EQ(batch.ack.ack(0).send_timestamp(), 555u);
  EXPECT_EQ(AnswerText(batch.ack.ack(1)), "Disk not Exist In DiskView");
  EXPECT_EQ(batch.ack.ack(1).disk_id(), 99u);
  EXPECT_EQ(AnswerText(batch.ack.ack(2)), "SessionId not match");
  ASSERT_EQ(batch.ack.cdmap_info_size(), 2);
  EXPECT_EQ(batch.ack.cdmap_info(1).pool_id(), 3u);
  EXPECT_EQ(batch.ack.cdmap_info(1).cdmap_ver(), 7u);
  EXPECT_EQ(batch.ack.cdmap_info(1).pool_ver(), 1u);
}

TEST(DiskManagerTest, EventsAreNeverProcessedReentrantly) {
  // A peer whose next batch arrives while the answer of its last one is
  // being sent (the answer's completion calls straight back in).
  DiskWorld world;
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  const uint64_t session = world.BringUp(disk);
  HeartbeatBatch second;
  AddHeartbeat(&second, disk, session, 2);
  HeartbeatBatch first;
  AddHeartbeat(&first, disk, session, 1);
  bool second_answered_inside = true;
  testing::RecordAnswer chained([&] {
    ++first.completions;
    world.Heartbeat(&second);
    // The machine is still inside the first heartbeat's reaction: the second
    // waits until that is through.
    second_answered_inside = second.answered();
  });
  world.manager().HandleHeartbeatRequest(&first.request, &first.ack, &chained, "127.0.0.5:1");
  EXPECT_TRUE(first.answered());
  EXPECT_FALSE(second_answered_inside);
  EXPECT_TRUE(second.answered());
  EXPECT_EQ(AnswerText(second.ack.ack(0)), "ok");
  EXPECT_EQ(second.ack.ack(0).send_timestamp(), 2u);
}

TEST(DiskManagerTest, FailingWritesAreRetriedOncePerPassAndNeverStoreAnUnsentSession) {
  DiskWorld world;
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  const uint64_t session = world.BringUp(disk);
  world.manager().SetDiskDownTimeMs(disk, session, 100);

  world.store().mode = ScriptedStore::Mode::kFail;
  const int writes = world.store().writes;
  world.Pass();  // the disk times out; its write fails
  EXPECT_EQ(world.StateOf(disk), PersistingForDown);
  for (int i = 0; i < 5; ++i) world.Pass();
  EXPECT_EQ(world.store().writes, writes + 6);  // one per pass, never a tight loop
  HeartbeatBatch beat;
  AddHeartbeat(&beat, disk, session);
  world.Heartbeat(&beat);
  EXPECT_EQ(AnswerText(beat.ack.ack(0)), "Disk In Persisting For DiskDown State");

  world.store().mode = ScriptedStore::Mode::kComplete;
  world.Pass();
  EXPECT_EQ(world.StateOf(disk), DiskDown);

  // A bootstrap whose write fails: the node learns it, the view says down
  // again, and the next write stores down, not up with the session the node
  // never received.
  world.store().mode = ScriptedStore::Mode::kFail;
  BootstrapBatch boot;
  AddBootstrap(&boot, disk, 9);
  world.Bootstrap(&boot);
  const uint64_t offered = world.manager().current_view().disks.at(disk).session_id;
  world.Pass();
  ASSERT_TRUE(boot.answered());
  EXPECT_EQ(AnswerText(boot.ack.ack(0)), "Persist into ETCD failed, try again later");
  EXPECT_EQ(boot.ack.ack(0).session_id(), 0u);
  EXPECT_EQ(world.StateOf(disk), DiskDown);
  world.store().mode = ScriptedStore::Mode::kComplete;
  world.Pass();
  const auto stored = Entries(world.store().StoredView());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].state, ::master_etcd::DOWN);
  EXPECT_NE(stored[0].session_id, offered);
}

TEST(DiskManagerTest, ChangesDuringAWriteTravelTogetherWithTheNext) {
  DiskWorld world;
  world.Start();
  const uint32_t a = world.topology.Register("a");
  const uint32_t b = world.topology.Register("b");
  const uint32_t c = world.topology.Register("c");
  world.store().mode = ScriptedStore::Mode::kHold;
  BootstrapBatch first;
  AddBootstrap(&first, c, 1);
  world.Bootstrap(&first);
  world.Pass();
  ASSERT_EQ(world.store().held(), 1u);

  BootstrapBatch later;
  AddBootstrap(&later, b, 1);
  AddBootstrap(&later, a, 1);
  world.Bootstrap(&later);
  EXPECT_EQ(world.manager().waiting_disks(), (std::vector<uint64_t>{b, a}));
  world.Pass();  // a write is in flight: nothing starts
  EXPECT_EQ(world.store().held(), 1u);

  world.store().Release(true);
  EXPECT_TRUE(first.answered());
  EXPECT_FALSE(later.answered());
  ASSERT_EQ(world.store().held(), 1u);  // started at once for the waiting disks
  world.store().Release(true);
  ASSERT_TRUE(later.answered());
  const auto stored = Entries(world.store().StoredView());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].disk_id, a);  // ascending ids, whatever the order of change
  EXPECT_EQ(stored[2].disk_id, c);
}

TEST(DiskManagerTest, ARemovedDiskNeitherKeepsItsNodeWaitingNorLendsItsWriteToANewOne) {
  DiskWorld world;
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  world.store().mode = ScriptedStore::Mode::kHold;
  BootstrapBatch old_boot;
  AddBootstrap(&old_boot, disk, 5);
  world.Bootstrap(&old_boot);
  world.Pass();  // the write holding the old disk is in flight
  world.manager().CleanDiskView(disk);
  ASSERT_TRUE(old_boot.answered());
  EXPECT_EQ(AnswerText(old_boot.ack.ack(0)), "Disk removed from DiskView, try again later");
  EXPECT_TRUE(world.manager().persisting_disks().empty());

  BootstrapBatch new_boot;
  AddBootstrap(&new_boot, disk, 6);
  world.Bootstrap(&new_boot);
  world.store().Release(true);  // the write that did not hold the new disk
  EXPECT_FALSE(new_boot.answered());
  world.store().Release(true);
  ASSERT_TRUE(new_boot.answered());
  EXPECT_EQ(AnswerText(new_boot.ack.ack(0)), "ok");
  EXPECT_EQ(Entries(world.store().StoredView()),
            (std::vector<Stored>{{disk, ::master_etcd::UP, new_boot.ack.ack(0).session_id()}}));
}

// A master deposed while its view write was out tells the waiting node the
// write's outcome as far as it knows it: refused, or perhaps stored.
TEST(DiskManagerTest, ANodeWaitingForABootstrapLearnsWhenThisMasterStopsLeading) {
  using dovex::orvo::testing::HeldStore;
  const struct {
    const char* name;
    std::function<void(HeldStore&)> end;
    const char* answer;
  } cases[] = {
      {"stored", [](HeldStore& s) { s.Complete(0); }, kStoreDidNotAnswer},
      {"unanswered",
       [](HeldStore& s) {
         s.CompleteLanded(0, "Deadline Exceeded");
         s.CompleteUnanswered(0, "Deadline Exceeded");  // the send again to learn the outcome
       },
       kStoreDidNotAnswer},
      {"refused", [](HeldStore& s) { s.Complete(0, false, "etcdserver: no space"); },
       "quarnel is not leader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldStore store;
    DiskWorld world(&store);
    world.Start();
    const uint32_t disk = world.topology.Register("u1");
    BootstrapBatch boot;
    ASSERT_NO_FATAL_FAILURE(testing::BootIntoAHeldWrite(world, store, disk, &boot));
    world.topology.update.RefuseWith(QuarnelUpdate::Refusal::kNotLeader);
    c.end(store);
    ASSERT_TRUE(boot.answered());
    EXPECT_EQ(AnswerText(boot.ack.ack(0)), c.answer);
    world.topology.update.RefuseWith(std::nullopt);
  }
}

// A bootstrap whose view write goes unanswered but lands: the node is told
// the write may be stored and boots again, at this master or at the next;
// either takes that bootstrap as any other, and the store ends with one
// session for the disk, the one its node holds.
TEST(DiskManagerTest, AnUnansweredBootstrapLeavesOnlyTheSessionItsNodeHolds) {
  using dovex::orvo::testing::HeldStore;
  for (const bool next_leader : {false, true}) {
    SCOPED_TRACE(next_leader ? "the next leader" : "the same leader");
    HeldStore store;
    DiskWorld world(&store);
    world.Start();
    const uint32_t disk = world.topology.Register("u1");
    BootstrapBatch boot;
    ASSERT_NO_FATAL_FAILURE(testing::BootIntoAHeldWrite(world, store, disk, &boot));
    ASSERT_TRUE(store.CompleteLanded(0, "Deadline Exceeded"));
    ASSERT_TRUE(store.CompleteUnanswered(0, "Deadline Exceeded"));  // sent again, unanswered
    ASSERT_TRUE(boot.answered());
    EXPECT_EQ(AnswerText(boot.ack.ack(0)), kStoreDidNotAnswer);
    EXPECT_EQ(boot.ack.ack(0).session_id(), 0u);
    const std::vector<Stored> landed = StoredEntries(store);
    ASSERT_EQ(landed.size(), 1u);
    ASSERT_EQ(landed[0].state, ::master_etcd::UP);  // a session the node never learned

    store.Hold(false);
    if (next_leader) world.Restart();
    BootstrapBatch again;
    AddBootstrap(&again, disk, 5);
    world.Bootstrap(&again);
    world.Pass();
    ASSERT_TRUE(again.answered());
    ASSERT_EQ(AnswerText(again.ack.ack(0)), "ok");
    const uint64_t session = again.ack.ack(0).session_id();
    EXPECT_NE(session, landed[0].session_id);
    EXPECT_EQ(StoredEntries(store), (std::vector<Stored>{{disk, ::master_etcd::UP, session}}));
    HeartbeatBatch beat;
    AddHeartbeat(&beat, disk, session);
    world.Heartbeat(&beat);
    EXPECT_EQ(AnswerText(beat.ack.ack(0)), "ok");
  }
}

// Completes the held view writes and runs passes until the store is known
// to hold the current view.
void Settle(DiskWorld& world, dovex::orvo::testing::HeldStore& store) {
  for (int step = 0; step < 20; ++step) {
    if (!store.Pending().empty()) {
      store.Complete(0);
    } else if (world.manager().is_persisting() ||
               world.manager().persisted_view().version < world.manager().current_view().version) {
      world.Pass();
    } else {
      return;
    }
  }
  ADD_FAILURE() << "the disk view was never stored";
}

// A view write given up while its bytes were still on their way, and
// delivered only after a later write was answered: the late bytes change
// nothing, and the store holds the view this master holds for stored.
TEST(DiskManagerTest, AnOlderViewWriteDeliveredLateLeavesTheLaterViewStored) {
  using dovex::orvo::testing::HeldStore;
  std::deque<BootstrapBatch> boots;  // each waits for its write's end
  const auto boot = [&boots](DiskWorld& world, uint32_t disk, uint64_t stamp) {
    BootstrapBatch& batch = boots.emplace_back();
    AddBootstrap(&batch, disk, stamp);
    world.Bootstrap(&batch);
    world.Pass();
  };
  const auto remove = [](DiskWorld& world, uint32_t disk) {
    world.manager().RemoveFromDiskView(disk, [](ViewWrite, const std::string&) {});
  };
  const auto time_out = [](DiskWorld& world, uint32_t disk) {
    world.manager().SetDiskDownTimeMs(disk, world.manager().FindDisk(disk)->session_id(), 100);
    world.Pass();
    world.manager().SetDiskDownTimeMs(disk, 0, 1000000);
  };
  const struct {
    const char* name;
    std::function<void(DiskWorld&, uint32_t)> older;
    std::function<void(DiskWorld&, uint32_t)> later;
    bool up_first;
    int stored_disks;
  } cases[] = {
      {"a removal, then a bootstrap", remove, [&](DiskWorld& w, uint32_t d) { boot(w, d, 7); },
       true, 1},
      {"a bootstrap, then a removal", [&](DiskWorld& w, uint32_t d) { boot(w, d, 7); }, remove,
       false, 0},
      {"a time-out, then a bootstrap", time_out,
       [&](DiskWorld& w, uint32_t d) { boot(w, d, 7); }, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldStore store;
    DiskWorld world(&store);
    world.Start();
    const uint32_t disk = world.topology.Register("u1");
    if (c.up_first) world.BringUp(disk, 5);

    store.Hold(true);
    c.older(world, disk);
    ASSERT_EQ(store.Pending().size(), 1u);
    ASSERT_TRUE(store.CompleteUnansweredLandingLater(0, "Deadline Exceeded"));
    Settle(world, store);
    c.later(world, disk);
    Settle(world, store);
    const std::string answered = store.Get(kDiskViewKey);
    ASSERT_EQ(testing::StoredDiskView(store).disk_info_size(), c.stored_disks);

    store.LandLate();
    EXPECT_EQ(store.Get(kDiskViewKey), answered);
    std::string held;
    EncodeDiskView(world.manager().persisted_view(), &held);
    EXPECT_EQ(store.Get(kDiskViewKey), held);
  }
}

// A disk restored up whose node holds its session keeps it: another boot of
// the node waits, as at the leader that gave the session, until the disk
// goes down.
TEST(DiskManagerTest, ARestoredSessionItsNodeHeartbeatsIsNotTakenByAnotherBoot) {
  ScriptedStore store;
  DiskWorld world(&store);
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  const uint64_t session = world.BringUp(disk, 5);
  world.Restart();
  HeartbeatBatch beat;
  AddHeartbeat(&beat, disk, session);
  world.Heartbeat(&beat);
  EXPECT_EQ(AnswerText(beat.ack.ack(0)), "ok");
  BootstrapBatch other;
  AddBootstrap(&other, disk, 6);
  world.Bootstrap(&other);
  ASSERT_TRUE(other.answered());
  EXPECT_EQ(AnswerText(other.ack.ack(0)),
            "Disk already In DiskUp and bootstrap_stamp not match, try again");
  EXPECT_EQ(world.manager().FindDisk(disk)->session_id(), session);
}

TEST(DiskManagerTest, LivenessTimeOutsAreStrict) {
  DiskWorld world;
  world.Start();
  const uint32_t a = world.topology.Register("a");
  const uint32_t b = world.topology.Register("b");
  const uint64_t session_a = world.BringUp(a);  // up since this pass
  world.manager().SetDiskDownTimeMs(a, session_a, 400);
  world.Pass();
  world.Pass();  // exactly 400 ms of silence: still up
  EXPECT_EQ(world.StateOf(a), DiskUp);
  world.Pass();
  EXPECT_EQ(world.StateOf(a), DiskDown);

  // An up disk past both time-outs only goes down in that pass; the dead
  // time-out counts from its last heartbeat.
  const uint64_t session_b = world.BringUp(b);
  world.manager().SetDiskDownTimeMs(b, session_b, 100);
  world.manager().SetDiskDeadTimeMs(b, 150);
  world.manager().SetDiskDeadTimeMs(a, 1000000);
  world.Pass();
  EXPECT_EQ(world.StateOf(b), DiskDown);
  world.Pass();
  EXPECT_EQ(world.StateOf(b), DiskDead);
  EXPECT_EQ(world.StateOf(a), DiskDown);
}

// An emulated death shows the disk dead to the rest of the master, while
// the view keeps the disk's own state: a disk that then falls silent still
// goes down and dead by its time-outs, and memory and store agree.
TEST(DiskManagerTest, AnEmulatedDeathOfADiskThatFallsSilentIsStillJudged) {
  DiskWorld world;
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  const uint64_t session = world.BringUp(disk);
  world.manager().FindDisk(disk)->EmulateState(DiskDead);
  QNDiskState shown = DiskInit;
  ASSERT_TRUE(world.manager().FindDiskState(disk, &shown));
  EXPECT_EQ(shown, DiskDead);
  EXPECT_EQ(world.manager().current_view().disks.at(disk).state, DiskUp);

  world.manager().SetDiskDownTimeMs(disk, session, 100);
  world.manager().SetDiskDeadTimeMs(disk, 150);
  world.Pass();
  EXPECT_EQ(world.StateOf(disk), DiskDown);
  world.Pass();
  EXPECT_EQ(world.StateOf(disk), DiskDead);
  EXPECT_EQ(world.manager().current_view().disks.at(disk).state, DiskDead);
  const auto stored = Entries(world.store().StoredView());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].state, ::master_etcd::DEAD);
  std::string held, value, error;
  EncodeDiskView(world.manager().persisted_view(), &held);
  ASSERT_TRUE(world.store().LoadDataByKeyFromDB(kDiskViewKey, &value, &error)) << error;
  EXPECT_EQ(value, held);
}

// A leader stopped for longer than the time-outs (a pause its lease
// outlived) reads the heartbeats its nodes sent meanwhile only once it runs
// again: its own stop is no disk's silence. A disk that stays silent goes
// down once its time-out has passed, counted without the stop.
TEST(DiskManagerTest, TheTimeThisMasterWasStoppedIsNoDisksSilence) {
  DiskWorld world;
  world.Start();
  const uint32_t a = world.topology.Register("a");
  const uint64_t session_a = world.BringUp(a);
  world.manager().SetDiskDownTimeMs(a, session_a, 1000);
  world.manager().SetDiskDeadTimeMs(a, 2000);
  world.topology.timer.Stall(milliseconds(10000));
  world.topology.timer.RunDue();  // the pass that was due 10 s ago
  EXPECT_EQ(world.StateOf(a), DiskUp);
  for (int pass = 0; pass < 4; ++pass) world.Pass();  // 1000 ms of silence
  EXPECT_EQ(world.StateOf(a), DiskUp);
  world.Pass();
  EXPECT_EQ(world.StateOf(a), DiskDown);
}

// A master whose liveness passes run late again and again (busy, starved,
// stopped over and over) is excused only its longest single stop since a
// disk's last heartbeat, not their sum: a silent disk goes down once its
// time-out plus that stop have passed, and dead likewise, while a disk that
// beats all along stays up, its heartbeats read after each late pass.
TEST(DiskManagerTest, ASilentDiskIsFoundWithinItsTimeOutsPlusTheLongestStop) {
  constexpr uint64_t kHbTimeoutMs = 12000;
  constexpr uint64_t kDeadTimeoutMs = 30000;
  constexpr uint64_t kBeatEveryMs = 3000;
  constexpr uint64_t kIntervalMs = 200;  // a pass is due this long after the last
  struct Case {
    const char* name;
    // How late the pass of each round runs, before one on time; the last
    // lateness holds for every further round.
    std::vector<uint64_t> late_ms;
  };
  const Case cases[] = {
      {"on time", {0}},
      {"1.1 s late each round", {1100}},
      {"2.8 s late each round", {2800}},
      {"a single 5.5 s stop", {5500, 0}},
      {"a single 30 s stop", {30000, 0}},
      {"a short stop, then a long one before the next heartbeat", {1100, 30000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskWorld world;
    world.Start();
    const uint32_t silent = world.topology.Register("silent");
    const uint32_t beating = world.topology.Register("beating");
    BootstrapBatch boot;
    AddBootstrap(&boot, silent, 1);
    AddBootstrap(&boot, beating, 1);
    world.Bootstrap(&boot);
    world.Pass();
    ASSERT_EQ(world.StateOf(silent), DiskUp);
    const uint64_t session = boot.ack.ack(1).session_id();
    world.manager().SetDiskDeadTimeMs(silent, kDeadTimeoutMs);
    world.manager().SetDiskDeadTimeMs(beating, kDeadTimeoutMs);
    auto& timer = world.topology.timer;
    const auto since = [&timer, start = timer.Now()] {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<milliseconds>(timer.Now() - start).count());
    };
    const uint64_t longest = *std::max_element(c.late_ms.begin(), c.late_ms.end());
    uint64_t last_beat = 0;
    // After each pass: false at the first state that breaks the bounds; the
    // beating disk beats when its next heartbeat is due.
    const auto after_pass = [&]() -> bool {
      const uint64_t elapsed = since();
      const QNDiskState state = world.StateOf(silent);
      if ((elapsed > kDeadTimeoutMs + longest && state != DiskDead) ||
          (elapsed > kHbTimeoutMs + longest && state == DiskUp)) {
        ADD_FAILURE() << "the silent disk is " << ConvertDiskState(state) << " after " << elapsed << " ms";
        return false;
      }
      if (world.StateOf(beating) != DiskUp) {
        ADD_FAILURE() << "the beating disk went down after " << elapsed << " ms";
        return false;
      }
      if (elapsed - last_beat >= kBeatEveryMs) {
        HeartbeatBatch beat;
        AddHeartbeat(&beat, beating, session);
        world.Heartbeat(&beat);
        EXPECT_EQ(AnswerText(beat.ack.ack(0)), "ok");
        last_beat = elapsed;
      }
      return true;
    };
    for (size_t round = 0; world.StateOf(silent) != DiskDead; ++round) {
      const uint64_t late = c.late_ms[std::min(round, c.late_ms.size() - 1)];
      if (late > 0) {
        timer.Stall(milliseconds(kIntervalMs + late));
        timer.RunDue();  // the pass that fell due meanwhile, queued before the heartbeats
        if (!after_pass()) break;
      }
      world.Pass();
      if (!after_pass()) break;
    }
  }
}

// Readers that keep what FindDiskState answered (placement) compare
// StateChanges: it moves when a disk's state does, not on a quiet pass.
TEST(DiskManagerTest, StateChangesMoveWithTheStates) {
  DiskWorld world;
  world.Start();
  const uint32_t a = world.topology.Register("a");
  uint64_t seen = world.manager().StateChanges();
  const uint64_t session_a = world.BringUp(a);
  EXPECT_GT(world.manager().StateChanges(), seen);
  world.manager().SetDiskDownTimeMs(a, session_a, 400);
  seen = world.manager().StateChanges();
  world.Pass();
  EXPECT_EQ(world.StateOf(a), DiskUp);
  EXPECT_EQ(world.manager().StateChanges(), seen);
  world.Pass();
  world.Pass();
  EXPECT_EQ(world.StateOf(a), DiskDown);
  EXPECT_GT(world.manager().StateChanges(), seen);
}

TEST(DiskManagerTest, ADownCheckShortensMatchingSessionsForAWhile) {
  DiskWorld world;
  world.Start();
  const uint32_t a = world.topology.Register("a");
  const uint32_t b = world.topology.Register("b");
  const uint64_t session_a = world.BringUp(a);
  const uint64_t session_b = world.BringUp(b, 2);
  ::store::VDisksCheckDownRequest check;
  for (auto [id, session] : {std::pair<uint32_t, uint64_t>{a, session_a}, {a, session_a},
                             {b, session_b + 1}, {77, 1}}) {
    auto* info = check.add_vdisks_check_info();
    info->set_vdisk_id(id);
    info->set_session_id(session);
  }
  world.manager().CheckDisksDown(check, "127.0.0.5:1");
  EXPECT_EQ(world.manager().FindDisk(a)->hb_timeout_ms(), 3000u);
  EXPECT_EQ(world.manager().FindDisk(b)->hb_timeout_ms(), 12000u);  // stale session
  world.topology.timer.Advance(milliseconds(3999));
  EXPECT_EQ(world.manager().FindDisk(a)->hb_timeout_ms(), 3000u);
  world.topology.timer.Advance(milliseconds(1));
  EXPECT_EQ(world.manager().FindDisk(a)->hb_timeout_ms(), 12000u);
}

TEST(DiskManagerTest, ARestartRestoresStatesSessionsAndTheVersion) {
  ScriptedStore store;
  DiskWorld world(&store);
  world.Start();
  const uint32_t up = world.topology.Register("up");
  const uint32_t down = world.topology.Register("down");
  const uint32_t dead = world.topology.Register("dead");
  const uint64_t session = world.BringUp(up);
  const uint64_t down_session = world.BringUp(down, 2);
  world.BringUp(dead, 3);
  world.manager().SetDiskDownTimeMs(down, down_session, 0);
  world.Pass();
  world.manager().SetDiskDeadTimeMs(down, 1000000);
  world.manager().SetDiskDownTimeMs(dead, 0, 0);
  world.manager().SetDiskDeadTimeMs(dead, 0);
  world.Pass();
  world.Pass();
  ASSERT_EQ(world.StateOf(dead), DiskDead);
  const uint64_t version = world.manager().current_view().version;

  world.Restart();
  EXPECT_EQ(world.StateOf(up), DiskUp);
  EXPECT_EQ(world.manager().FindDisk(up)->session_id(), session);
  EXPECT_EQ(world.StateOf(down), DiskDown);
  EXPECT_EQ(world.StateOf(dead), DiskDead);
  EXPECT_EQ(world.manager().current_view().version, version);
  EXPECT_EQ(world.manager().persisted_view().version, version);
  // Session ids go on from the stored version.
  EXPECT_EQ(world.BringUp(down, 9), version + 1);
}

// The PG layer with one PG, its shards on these vdisks.
class OnePG : public DiskPGLayer {
 public:
  explicit OnePG(std::vector<uint32_t> vdisks) : vdisks_(std::move(vdisks)) {}
  void DoActionAfterInit() override {}
  const std::vector<uint32_t>* GetPGIdsByVDiskID(uint32_t vdisk_id) override {
    return std::count(vdisks_.begin(), vdisks_.end(), vdisk_id) > 0 ? &pg_ids_ : nullptr;
  }
  std::vector<uint32_t> VdisksWithShards() override { return vdisks_; }

 private:
  std::vector<uint32_t> vdisks_;
  std::vector<uint32_t> pg_ids_{7};
};

// Registrations of vdisks that no operator attached last one leadership:
// once the next leader finds such a vdisk down, the stored view lets it go.
// It keeps the disks in the tree, those a PG has a shard on, and those that
// still beat.
TEST(DiskManagerTest, ANewLeaderStoresNoSilentVdisksThatNoOneAttached) {
  testing::TestStore topology_store;
  ScriptedStore view_store;
  uint32_t in_tree = 0;
  uint32_t on_a_pg = 0;
  uint32_t beating = 0;
  uint64_t beating_session = 0;
  std::vector<uint32_t> booted;
  {
    DiskWorld first(&view_store, &topology_store);
    first.Start();
    const uint32_t root = first.topology.AddRoot("r1", kBucketHost);
    in_tree = first.topology.AddDisk("in-tree", first.topology.AddHost("h1", root, kBucketRoot));
    {
      std::shared_lock<std::shared_mutex> lock(first.topology.topo().rwlock());
      ASSERT_EQ(first.topology.saver().SaveTopologyEtcd(), kTopoOk);
    }
    on_a_pg = first.topology.Register("on-a-pg");
    beating = first.topology.Register("beating");
    booted = {in_tree, on_a_pg, beating, first.topology.Register("gone-1"),
              first.topology.Register("gone-2")};
    for (uint32_t disk : booted) {
      const uint64_t session = first.BringUp(disk, disk);
      if (disk == beating) beating_session = session;
    }
    ASSERT_EQ(view_store.StoredView().disk_info_size(), 5);
  }

  DiskWorld second(&view_store, &topology_store);
  OnePG pgs({in_tree, on_a_pg});  // a stored tree holds some disk of the PGs
  second.manager().SetPGLayer(&pgs);
  second.Start();
  // Past the heartbeat time-out of every disk but the one that beats.
  for (int beats = 0; beats < 13; ++beats) {
    HeartbeatBatch beat;
    AddHeartbeat(&beat, beating, beating_session);
    second.Heartbeat(&beat);
    ASSERT_EQ(AnswerText(beat.ack.ack(0)), "ok");
    second.topology.timer.Advance(milliseconds(1000));
  }
  const ::master_etcd::PDiskView view = view_store.StoredView();
  std::vector<uint64_t> stored;
  for (const auto& entry : view.disk_info()) stored.push_back(entry.disk_id());
  EXPECT_EQ(stored, (std::vector<uint64_t>{in_tree, on_a_pg, beating}));
  EXPECT_EQ(second.StateOf(in_tree), DiskDown);
  EXPECT_EQ(second.manager().FindDisk(booted.back()), nullptr);
}

// A stored view a leader cannot trust stops its start-up with the line that
// names the record, and is never taken for a first start. A view or tree
// without the disks the PGs are on is one the master's own commands leave:
// start-up goes on, and no disk id the PGs use is handed out again. Nothing
// is written.
TEST(DiskManagerTest, AStoredViewItCannotTrustStopsStartUp) {
  const auto view = [](uint64_t disk_id, ::master_etcd::PDiskState state) {
    ::master_etcd::PDiskView record;
    record.set_version(9);
    auto* entry = record.add_disk_info();
    entry->set_disk_id(disk_id);
    entry->set_disk_state(state);
    entry->set_session_id(9);
    return record.SerializeAsString();
  };
  ::master_etcd::PTopology tree;  // another record's bytes
  tree.set_max_bucket_id(4);
  tree.set_max_disk_id(4);
  const std::string view_remedy =
      ": put back a copy of it (etcdctl get output, a backup), or remove it: every disk then "
      "waits for its node to boot it again";
  const struct {
    const char* name;
    std::optional<std::string> stored_view;  // none: no record
    bool tree_without_the_pgs_disks;
    std::string failure;  // "" when start-up goes on
  } cases[] = {
      {"no view: a first start", std::nullopt, false, ""},
      {"a view as this master writes it", view(4, ::master_etcd::UP), false, ""},
      {"an empty view", "", false,
       "/qn/diskview is empty, which this master never writes" + view_remedy},
      {"junk", "\x0a\xff\xff", false, "/qn/diskview does not parse as a disk view" + view_remedy},
      {"a tree's bytes", tree.SerializeAsString(), false,
       "/qn/diskview holds fields this master never writes (field 2 of PDiskView)"},
      {"an entry this master never writes", view(4, ::master_etcd::INVALID), false,
       "/qn/diskview holds an entry this master never writes (disk 4, state 0)"},
      {"a view without the disks of the PGs", view(5, ::master_etcd::UP), false, ""},
      {"a tree without the disks of the PGs", view(4, ::master_etcd::UP), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStore view_store;
    testing::TestStore topology_store;
    if (c.tree_without_the_pgs_disks) {
      DiskWorld first(&view_store, &topology_store);
      const uint32_t root = first.topology.AddRoot("r1", kBucketHost);
      first.topology.AddDisk("d1", first.topology.AddHost("h1", root, kBucketRoot));
      std::shared_lock<std::shared_mutex> lock(first.topology.topo().rwlock());
      ASSERT_EQ(first.topology.saver().SaveTopologyEtcd(), kTopoOk);
    }
    std::string error;
    if (c.stored_view) {
      ASSERT_TRUE(view_store.SaveDataToDBSync(kDiskViewKey, *c.stored_view, &error)) << error;
    }
    DiskWorld world(&view_store, &topology_store);
    OnePG pgs({4});
    world.manager().SetPGLayer(&pgs);
    std::string failure;
    EXPECT_EQ(world.manager().Init(&failure), c.failure.empty() ? 0 : -1);
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_EQ(failure.empty(), c.failure.empty()) << failure;
    EXPECT_EQ(view_store.writes, 0);
    if (c.failure.empty()) EXPECT_GE(world.topology.topo().allocator().GetMaxDiskId(), 4u);
  }
}

TEST(DiskManagerTest, ASecondInitChangesNothing) {
  DiskWorld world;
  world.Start();
  const uint32_t disk = world.topology.Register("u1");
  world.BringUp(disk);
  const DataDisk* before = world.manager().FindDisk(disk);
  const uint64_t version = world.manager().current_view().version;
  const size_t pending = world.topology.timer.pending();
  world.manager().ReloadDiskView();  // what a topology import asks for
  EXPECT_EQ(world.manager().Init(), 0);
  EXPECT_EQ(world.manager().FindDisk(disk), before);
  EXPECT_EQ(world.manager().current_view().version, version);
  EXPECT_EQ(world.topology.timer.pending(), pending);  // one liveness chain
}

// An address holds at most its share of the vdisks that wait to be attached:
// its further new vdisks are refused with the reason, other addresses still
// register theirs, its known vdisks are still confirmed, and a vdisk that an
// operator attaches frees a place.
TEST(DiskManagerTest, OneAddressHoldsNoMoreThanItsShareOfWaitingVdisks) {
  DiskWorld world;
  world.Start();
  constexpr int kShare = kMaxUnattachedVdisksPerAddress;
  // The answers to uuids `prefix`i, i in [from, to), registered from `peer`.
  auto register_from = [&](const std::string& peer, const std::string& prefix, int from, int to) {
    RegisterBatch reg;
    for (int i = from; i < to; ++i) {
      *reg.request.add_reqs() = NodeRecord(prefix + std::to_string(i));
    }
    world.manager().HandleRegisterRequest(&reg.request, &reg.ack, &reg.done, peer);
    EXPECT_TRUE(reg.answered());
    std::vector<std::string> answers;
    for (const auto& ack : reg.ack.acks()) answers.push_back(AnswerText(ack));
    return answers;
  };
  auto all_ok = [](const std::vector<std::string>& answers) {
    for (const std::string& answer : answers) {
      if (answer != "ok") return answer;
    }
    return std::string("ok");
  };
  EXPECT_EQ(all_ok(register_from("127.0.0.88:5000", "a", 0, kShare)), "ok");
  const std::vector<std::string> over = register_from("127.0.0.88:5001", "a", kShare, kShare + 2);
  const std::string held = std::to_string(kShare) +
                           " vdisks registered from 127.0.0.88 wait to be attached, the most "
                           "one address may hold";
  EXPECT_EQ(over, (std::vector<std::string>{
                      "Vdisk a" + std::to_string(kShare) + " not registered: " + held,
                      "Vdisk a" + std::to_string(kShare + 1) + " not registered: " + held}));
  EXPECT_EQ(all_ok(register_from("127.0.0.89:5000", "b", 0, 3)), "ok");
  EXPECT_EQ(all_ok(register_from("127.0.0.88:5000", "a", 0, 3)), "ok");  // known: confirmed

  const uint32_t root = world.topology.AddRoot("r1", kBucketHost);
  const uint32_t host = world.topology.AddHost("h1", root, kBucketRoot);
  {
    Topology& topo = world.topology.topo();
    std::unique_lock<std::shared_mutex> lock(topo.rwlock());
    ASSERT_EQ(world.topology.wrapper.AttachVdiskNotSafe(topo.FindDisk("a0"), host, kBucketHost),
              kTopoOk);
  }
  const std::vector<std::string> freed = register_from("127.0.0.88:5000", "a", kShare, kShare + 2);
  EXPECT_EQ(freed[0], "ok");
  EXPECT_NE(freed[1].find(" not registered: " + held), std::string::npos) << freed[1];
}

// Disks that no root holds, which their node may take up and down at will,
// leave a limited number of liveness lines; a disk in the tree leaves every
// one of its own.
TEST(DiskManagerTest, LivenessLinesOfDisksNoRootHoldsAreLimited) {
  DiskWorld world;
  world.Start();
  const uint32_t root = world.topology.AddRoot("r1", kBucketHost);
  const uint32_t host = world.topology.AddHost("h1", root, kBucketRoot);
  std::vector<uint32_t> disks = {world.topology.AddDisk("in-tree", host)};
  constexpr int kLoose = 200;
  for (int i = 0; i < kLoose; ++i) disks.push_back(world.topology.Register("u" + std::to_string(i)));
  const std::string in_tree = std::to_string(disks[0]);

  dovex::orvo::testing::LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 2;
  for (int round = 1; round <= kRounds; ++round) {
    BootstrapBatch boot;
    for (uint32_t disk : disks) AddBootstrap(&boot, disk, round);
    world.Bootstrap(&boot);
    world.Pass();
    ASSERT_TRUE(boot.answered());
    // Silent: every disk goes down.
    for (uint32_t disk : disks) world.manager().SetDiskDownTimeMs(disk, 0, 0);
    world.Pass();
    world.Pass();
    for (uint32_t disk : disks) ASSERT_EQ(world.StateOf(disk), DiskDown) << disk;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // A burst for every window the test reached, however slow the machine.
  const size_t burst = static_cast<size_t>(kPeerLineBurst) * (seconds / kPeerLineWindowSecs + 2);
  // A line of each kind, and how the in-tree disk's reads.
  const std::pair<const char*, std::string> kinds[] = {
      {" Enter PersistingForUpState", " DiskId=" + in_tree + " Enter PersistingForUpState"},
      {" Enter DiskUpState", " DiskId=" + in_tree + " Enter DiskUpState"},
      {" Notify topo DiskUpEvent", " DiskId=" + in_tree + " Notify topo DiskUpEvent"},
      {" ReceiveHBTime=", " disk=" + in_tree + " timeout"},
      {" Transit PersistingForDownState", " DiskId=" + in_tree + " React DiskDownEvent"},
      {" Enter DiskDownState", " DiskId=" + in_tree + " Enter DiskDownState"},
  };
  for (const auto& [kind, own] : kinds) {
    size_t lines = 0;
    size_t own_lines = 0;
    for (const auto& record : capture.Records()) {
      if (record.message.find(kind) == std::string::npos) continue;
      ++lines;
      if (record.message.find(own) != std::string::npos) ++own_lines;
    }
    EXPECT_EQ(own_lines, static_cast<size_t>(kRounds)) << kind;
    EXPECT_GT(lines, own_lines) << kind;
    EXPECT_LE(lines, own_lines + burst) << kind;
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
