// Publishing a pool's map: when a new version is due, one write in flight per
// pool, installs that never go back or bring a removed map back, and what
// peers are told while a write is in flight.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "pool_world.h"
#include "store/pg_id.h"
#include "store/stored_fsm_states.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::CDMapKey;
using store::qn::MakePGId;
using store::qn::PoolContext;

class CDMapPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.AddRoot(12);
    PoolCall call;
    world_.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
    ASSERT_EQ(call.result(), "add pool success");
  }

  // Publishes pool 1; the callback's results land in results_.
  void Publish() {
    world_.maps.NotifyChangeWithPoolIDASync(1, nullptr,
                                            [this](void*, bool ok) { results_.push_back(ok); });
  }
  ::store::DBCDMapInfo Stored() {
    ::store::DBCDMapInfo map;
    EXPECT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(1))));
    return map;
  }
  ::store::DBPGInfo& PG(uint32_t index) { return world_.pgs.PG(MakePGId(1, index)); }
  uint64_t Installed() { return world_.maps.GetInstalledCDMapVerByPoolId(1); }

  PoolWorld world_;
  std::vector<bool> results_;
};

TEST_F(CDMapPublishTest, OnlyAnOutwardChangeStepsAPGsGeneration) {
  ASSERT_EQ(Installed(), 1u);
  const int writes = world_.store.WriteCount(CDMapKey(1));
  Publish();  // nothing changed: nothing written
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(world_.store.WriteCount(CDMapKey(1)), writes);

  const struct {
    const char* change;
    void (*apply)(::store::DBPGInfo&);
    bool steps_generation;
  } cases[] = {
      {"read-write state", [](::store::DBPGInfo& pg) { pg.set_pg_fsm_table(0, 1); }, true},
      {"recovery state alone", [](::store::DBPGInfo& pg) { pg.set_pg_fsm_table(1, 3); }, false},
      {"init shard up to up-and-sealed",
       [](::store::DBPGInfo& pg) { pg.mutable_init_set(0)->set_shard_fsm(4); }, true},
      {"init shard down", [](::store::DBPGInfo& pg) { pg.mutable_init_set(1)->set_shard_fsm(1); },
       true},
      {"init shard down to dead",
       [](::store::DBPGInfo& pg) { pg.mutable_init_set(1)->set_shard_fsm(2); }, false},
      {"a recovery shard added",
       [](::store::DBPGInfo& pg) { pg.add_recovery_set()->set_vdisk_id(12); }, true},
      {"the recovery shard's state alone",
       [](::store::DBPGInfo& pg) { pg.mutable_recovery_set(0)->set_shard_fsm(3); }, false},
  };
  uint64_t version = 1;
  for (const auto& c : cases) {
    const uint32_t gen_before = PG(2).pg_gen();
    c.apply(PG(2));
    Publish();
    // PG generations are not 0, so the served map always differs from the
    // comparison form: every change gets a new version.
    EXPECT_EQ(Stored().cdmap_ver(), ++version) << c.change;
    EXPECT_EQ(Installed(), version) << c.change;
    EXPECT_EQ(PG(2).pg_gen(), gen_before + (c.steps_generation ? 1 : 0)) << c.change;
    EXPECT_EQ(Stored().pgs_set(2).pg_gen(), PG(2).pg_gen()) << c.change;
  }
}

TEST_F(CDMapPublishTest, OneWriteOfAPoolsMapInFlight) {
  world_.store.Hold(true);
  PG(0).set_pg_fsm_table(0, 1);
  Publish();
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  PG(1).set_pg_fsm_table(0, 1);
  Publish();  // waits for the first
  EXPECT_EQ(world_.store.Pending().size(), 1u);
  world_.timer.Advance(std::chrono::milliseconds(1000));  // still in flight: waits again
  EXPECT_EQ(world_.store.Pending().size(), 1u);
  world_.store.Complete(0);
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(Installed(), 2u);
  ASSERT_EQ(world_.store.Pending().size(), 1u);
  world_.store.Complete(0);
  EXPECT_EQ(results_, (std::vector<bool>{true, true}));
  EXPECT_EQ(Installed(), 3u);
  EXPECT_EQ(Stored().cdmap_ver(), 3u);
}

// Publications that found the write in flight go as soon as it has landed,
// one write at a time, the oldest first; their timers then start nothing.
TEST_F(CDMapPublishTest, AWaitingPublicationStartsWhenTheWriteInFlightLands) {
  world_.store.Hold(true);
  PG(0).set_pg_fsm_table(0, 1);
  Publish();  // writes
  Publish();  // the others wait
  Publish();
  for (uint32_t index = 1; index <= 3; ++index) {
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)}) << index;
    PG(index).set_pg_fsm_table(0, 1);  // for the next one
    world_.store.Complete(0);  // no timer moved
    EXPECT_EQ(Installed(), index + 1);
  }
  EXPECT_TRUE(world_.store.Pending().empty());
  EXPECT_EQ(results_, std::vector<bool>(3, true));
  EXPECT_EQ(Stored().pgs_set(2).pg_fsm_table(0), 1u);
  EXPECT_EQ(Stored().pgs_set(3).pg_fsm_table(0), 0u);  // changed after the last
  const int writes = world_.store.WriteCount(CDMapKey(1));
  world_.timer.Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(world_.store.Pending().empty());
  EXPECT_EQ(world_.store.WriteCount(CDMapKey(1)), writes);
  EXPECT_EQ(results_.size(), 3u);
}

// A waiting publication that no landing starts (the one woken before it
// could not run) still goes after qn_db_try_ms.
TEST_F(CDMapPublishTest, AWaitingPublicationNoLandingStartsGoesOnItsTimer) {
  world_.store.Hold(true);
  for (uint32_t index = 0; index < 3; ++index) {
    PG(index).set_pg_fsm_table(0, 1);
    Publish();
  }
  world_.update.RefuseWith(store::qn::QuarnelUpdate::Refusal::kStopped);
  world_.store.Complete(0);  // wakes the second, which the update thread refuses
  world_.update.RefuseWith(std::nullopt);
  EXPECT_EQ(results_, (std::vector<bool>{false, true}));
  EXPECT_TRUE(world_.store.Pending().empty());
  world_.timer.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(world_.store.Pending().empty());
  world_.timer.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0);
  EXPECT_EQ(results_, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(Stored().pgs_set(2).pg_fsm_table(0), 1u);
}

// A publication that finds its pool's write in flight also tries again
// after qn_db_try_ms, never less than 100 ms: at 0 or below it would be
// queued again at once, for as long as the write takes.
TEST_F(CDMapPublishTest, AWaitingPublicationTriesAgainAtLeast100msLater) {
  for (long option : {0l, -1l}) {
    SCOPED_TRACE(option);
    SetOptionUnchecked(&common::Configs::qn_db_try_ms, option);
    results_.clear();
    world_.store.Hold(true);
    PG(0).set_pg_fsm_table(0, PG(0).pg_fsm_table(0) + 1);
    Publish();
    ASSERT_EQ(world_.store.Pending().size(), 1u);
    PG(1).set_pg_fsm_table(0, PG(1).pg_fsm_table(0) + 1);
    Publish();
    world_.timer.Advance(std::chrono::milliseconds(1000));  // ten tries, the write still out
    EXPECT_EQ(world_.store.Pending().size(), 1u);
    world_.store.Complete(0);  // the waiting one goes at once
    ASSERT_EQ(world_.store.Pending().size(), 1u);
    world_.store.Complete(0);
    EXPECT_EQ(results_, (std::vector<bool>{true, true}));
    world_.store.Hold(false);
  }
  SetOption("qn_db_try_ms", "1000");
}

TEST_F(CDMapPublishTest, WhilePublishingPeersAreToldTheServedVersion) {
  world_.store.Hold(true);
  PG(0).set_pg_fsm_table(0, 1);
  Publish();
  EXPECT_EQ(world_.maps.GetCDMapVerByPoolId(1), 2u);  // the counter runs ahead
  EXPECT_EQ(Installed(), 1u);
  ::store::ChunkDistributionMapResponse response;
  response.set_req_pool_cdmap_ver(77);
  ASSERT_TRUE(world_.maps.GetCDMap(77, 1, &response));
  EXPECT_EQ(response.req_pool_cdmap_ver(), 1u);
  EXPECT_EQ(response.cdmap().cdmap_ver(), 1u);
  store::qn::CDMapMgt::VersionList versions = {{9, {9, 9}}};
  world_.maps.ListCDMapVersion(&versions);
  EXPECT_EQ(versions, (store::qn::CDMapMgt::VersionList{{9, {9, 9}}, {1, {1, 1}}}));
  world_.store.CompleteAll();
  ASSERT_TRUE(world_.maps.GetCDMap(0, 1, &response));
  EXPECT_EQ(response.req_pool_cdmap_ver(), 2u);
  EXPECT_FALSE(world_.maps.GetCDMap(0, 0, &response));
  EXPECT_FALSE(world_.maps.GetCDMap(0, 2, &response));
}

// The removal of a map whose write is in flight goes once the write has
// ended: the write lands, or its answer is lost and it reaches the store
// only after the removal; either way nothing is installed and the store
// ends without the record.
TEST_F(CDMapPublishTest, ARemovedMapIsNeverBroughtBack) {
  for (const bool write_lands_late : {false, true}) {
    SCOPED_TRACE(write_lands_late ? "the write lands late" : "the write lands");
    ASSERT_EQ(Installed(), 1u);
    results_.clear();
    world_.store.Hold(true);
    PG(0).set_pg_fsm_table(0, PG(0).pg_fsm_table(0) == 0 ? 1 : 0);
    Publish();
    world_.maps.Delete(1);  // while the write is in flight
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
    if (write_lands_late) {
      world_.store.CompleteUnansweredLandingLater(0, "Deadline Exceeded");
    } else {
      world_.store.Complete(0);
    }
    EXPECT_EQ(results_, std::vector<bool>{false});
    EXPECT_EQ(Installed(), 0u);
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});  // the removal
    world_.store.Complete(0);
    world_.store.LandLate();
    EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
    world_.timer.Advance(std::chrono::milliseconds(5000));
    EXPECT_TRUE(world_.store.Pending().empty());
    // The pool's map is published again, as a new pool's would be.
    world_.store.Hold(false);
    Publish();
    EXPECT_EQ(results_.back(), true);
    EXPECT_TRUE(world_.store.Has(CDMapKey(1)));
  }
}

TEST_F(CDMapPublishTest, AFailedDeleteOfARemovedMapIsTriedAgain) {
  world_.store.Hold(true);
  world_.maps.Delete(1);
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0, false, "etcdserver: request timed out");
  EXPECT_TRUE(world_.store.Has(CDMapKey(1)));
  world_.timer.Advance(std::chrono::milliseconds(1000));  // qn_db_try_ms
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0);
  EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
  world_.timer.Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(world_.store.Pending().empty());
}

TEST_F(CDMapPublishTest, ASynchronousUpdateWaitsForTheWriteInFlight) {
  world_.store.Hold(true);
  PG(0).set_pg_fsm_table(0, 1);
  Publish();
  store::qn::PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  PG(1).set_pg_fsm_table(0, 1);
  // The synchronous update builds only once the asynchronous write is done,
  // so the newer map is the one stored and served.
  std::thread update([&] { world_.maps.NotifyChangeInUpdateThreadSync(pool); });
  world_.store.Complete(0);
  update.join();
  EXPECT_EQ(Installed(), 3u);
  EXPECT_EQ(Stored().cdmap_ver(), 3u);
  EXPECT_EQ(Stored().pgs_set(1).pg_fsm_table(0), 1u);
}

TEST_F(CDMapPublishTest, AFailedWriteIsWrittenAgainUntilItLands) {
  world_.store.Hold(true);
  PG(0).set_pg_fsm_table(0, 1);
  Publish();
  for (const char* error : {"etcdserver: leader changed", "context deadline exceeded"}) {
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)}) << error;
    world_.store.Complete(0, false, error);
    EXPECT_TRUE(results_.empty()) << error;
    EXPECT_EQ(Installed(), 1u) << error;
    // A later change waits for the write in flight, however often it fails.
    PG(1).set_pg_fsm_table(0, 1);
    Publish();
    EXPECT_TRUE(world_.store.Pending().empty()) << error;
    world_.timer.Advance(std::chrono::milliseconds(1000));  // qn_db_try_ms
  }
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0);
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(Installed(), 2u);
  EXPECT_EQ(Stored().cdmap_ver(), 2u);
  EXPECT_EQ(Stored().pgs_set(1).pg_fsm_table(0), 0u);  // the first change alone
  // The waiting publications then run in turn.
  world_.timer.Advance(std::chrono::milliseconds(1000));
  world_.store.CompleteAll();
  world_.timer.Advance(std::chrono::milliseconds(1000));
  world_.store.CompleteAll();
  EXPECT_EQ(results_, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Stored().pgs_set(1).pg_fsm_table(0), 1u);
  EXPECT_EQ(Stored().cdmap_ver(), Installed());
}

TEST_F(CDMapPublishTest, AMapTooLargeForTheStoreLeavesTheServedOne) {
  const std::string served = world_.store.Get(CDMapKey(1));
  world_.store.RefuseLargerThan(served.size());  // the map cannot grow
  for (uint32_t index = 0; index < 2; ++index) {
    PG(index).add_recovery_set()->set_vdisk_id(12);
    Publish();
    EXPECT_EQ(results_.back(), false) << index;
    EXPECT_EQ(Installed(), 1u) << index;
    EXPECT_TRUE(world_.store.Get(CDMapKey(1)) == served) << index;
    EXPECT_TRUE(world_.maps.MapRefusedAsTooLarge(1)) << index;
  }
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  EXPECT_EQ(world_.maps.MapTooLargeRefusal(1).rfind("the store refused the pool's map of ", 0), 0u);
  EXPECT_EQ(world_.maps.NotifyChangeInUpdateThreadSync(pool), store::StoreOutcome::kRefused);
  EXPECT_EQ(Installed(), 1u);

  // Once the store takes it, the pool's map moves on, past the three
  // versions never written: peers may have been told of them.
  world_.store.RefuseLargerThan(0);
  Publish();
  EXPECT_EQ(results_.back(), true);
  EXPECT_EQ(Installed(), 5u);
  EXPECT_EQ(Stored().cdmap_ver(), 5u);
  EXPECT_EQ(Stored().pgs_set(1).recovery_set_size(), 1);
  EXPECT_FALSE(world_.maps.MapRefusedAsTooLarge(1));
  EXPECT_EQ(world_.maps.MapTooLargeRefusal(1), "");
}

// Commands to agents carry the pool's version counter, which runs ahead of
// the served map while a write is in flight: a version they were told of is
// never given to another map, even when its own was never stored.
TEST_F(CDMapPublishTest, AVersionPeersWereToldOfNamesNoOtherMap) {
  world_.store.Hold(true);
  PG(0).add_recovery_set()->set_vdisk_id(12);
  Publish();
  const uint64_t told = world_.maps.GetCDMapVerByPoolId(1);
  EXPECT_EQ(told, 2u);
  ASSERT_TRUE(world_.store.Complete(0, false, "etcdserver: request is too large"));
  EXPECT_EQ(results_, std::vector<bool>{false});
  EXPECT_EQ(Installed(), 1u);
  // Still ahead: the PGs hold what the served map lacks.
  EXPECT_EQ(world_.maps.GetCDMapVerByPoolId(1), told);

  world_.store.Hold(false);
  PG(0).clear_recovery_set();
  PG(1).set_pg_fsm_table(0, 1);  // another map
  Publish();
  EXPECT_EQ(results_.back(), true);
  EXPECT_EQ(Installed(), told + 1);
  EXPECT_EQ(Stored().cdmap_ver(), told + 1);
}

// A leader that ends with a map write in flight may have told peers of its
// version; the next leader loads the stored map and gives its first new map
// the version after that one.
TEST_F(CDMapPublishTest, ALoadedMapsFirstNewVersionPassesTheOneInFlightBefore) {
  ASSERT_EQ(Installed(), 1u);
  ASSERT_TRUE(world_.maps.Init());  // as the next leader loads the store
  EXPECT_EQ(world_.maps.GetCDMapVerByPoolId(1), 1u);
  PG(0).set_pg_fsm_table(0, 1);
  Publish();
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(Installed(), 3u);
  EXPECT_EQ(Stored().cdmap_ver(), 3u);
  PG(1).set_pg_fsm_table(0, 1);
  Publish();
  EXPECT_EQ(Installed(), 4u);
}

TEST_F(CDMapPublishTest, ASynchronousUpdateThatCannotWriteChangesNothing) {
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  const struct {
    const char* store;
    void (*inject)(HeldStore&, bool);
  } cases[] = {
      {"fails", [](HeldStore& store, bool on) { store.FailSyncWrites(on); }},
      {"refuses the record", [](HeldStore& store, bool on) { store.RefuseLargerThan(on ? 1 : 0); }},
  };
  PG(1).set_pg_fsm_table(0, 1);
  for (const auto& c : cases) {
    c.inject(world_.store, true);
    EXPECT_EQ(world_.maps.NotifyChangeInUpdateThreadSync(pool), store::StoreOutcome::kRefused)
        << c.store;
    EXPECT_EQ(Installed(), 1u) << c.store;
    EXPECT_EQ(Stored().cdmap_ver(), 1u) << c.store;
    c.inject(world_.store, false);
  }
  // The two versions never written are not given to the map written now.
  EXPECT_EQ(world_.maps.NotifyChangeInUpdateThreadSync(pool), store::StoreOutcome::kStored);
  EXPECT_EQ(Installed(), 4u);
  EXPECT_EQ(Stored().cdmap_ver(), 4u);
  EXPECT_EQ(Stored().pgs_set(1).pg_fsm_table(0), 1u);
}

// A write the leader fence refuses (the lease lapsed, or the store found the
// election key gone) comes from a master that ends itself: the write is
// dropped, not tried again, and nothing aborts the process.
TEST_F(CDMapPublishTest, AWriteOrDeleteTheFenceRefusesIsDroppedAndEndsNothing) {
  const std::string refused = "quarnel is not leader: its lease has lapsed";
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  PG(1).set_pg_fsm_table(0, 1);
  world_.store.FailSyncWritesWith(refused);
  EXPECT_EQ(world_.maps.NotifyChangeInUpdateThreadSync(pool), store::StoreOutcome::kRefused);
  world_.store.FailSyncWrites(false);

  world_.store.Hold(true);
  Publish();
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0, false, "quarnel is not leader: its election key is gone");
  world_.maps.Delete(1);
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.Complete(0, false, refused);
  world_.timer.Advance(std::chrono::milliseconds(10000));  // past every retry's pause
  EXPECT_TRUE(world_.store.Pending().empty());
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(Stored().cdmap_ver(), 1u);
}

TEST_F(CDMapPublishTest, ASynchronousUpdateGivesUpOnAWriteThatStaysInFlight) {
  world_.store.Hold(true);
  PG(0).set_pg_fsm_table(0, 1);
  Publish();
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  // The write never completes meanwhile: the update gives up rather than
  // hold the update thread for ever.
  EXPECT_EQ(world_.maps.NotifyChangeInUpdateThreadSync(pool), store::StoreOutcome::kRefused);
  EXPECT_EQ(Installed(), 1u);
  world_.store.Complete(0);
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(Installed(), 2u);
  EXPECT_EQ(world_.maps.NotifyChangeInUpdateThreadSync(pool), store::StoreOutcome::kStored);
}

// The default limit (etcd run with the same --max-request-bytes) takes the
// largest pool of 6 shards with room to grow; halving it refuses the pool.
TEST_F(CDMapPublishTest, TheDefaultLimitHoldsTheLargestPoolOfSixShardsTwice) {
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  pool.pool_id_ = 2;  // no PG of it is held: every PG counts as new
  pool.pool_strategy_[pool.policy_number_][1].data_num = 4;
  pool.pool_strategy_[pool.policy_number_][1].crc_num = 2;
  EXPECT_EQ(world_.maps.StoreTakesBytes(), 33554432u);
  EXPECT_EQ(world_.maps.MapRoomRefusal(pool, 65536), "");
  SetOption("qn_db_max_request_bytes", "8388608");
  const std::string refusal = world_.maps.MapRoomRefusal(pool, 65536);
  SetOption("qn_db_max_request_bytes", "33554432");
  EXPECT_EQ(refusal.rfind("the pool's map of 65536 PGs takes about ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("more than half of the 8388608 bytes"), std::string::npos) << refusal;
}

TEST_F(CDMapPublishTest, ServedMapsCarryTheClusterAndTheirStatus) {
  PG(3).set_pg_fsm_table(0, 3);   // reconstructing
  PG(4).set_pg_fsm_table(1, 2);   // writable, recovery under way
  for (auto& shard : *PG(5).mutable_init_set()) shard.set_shard_fsm(1);  // no authority left
  Publish();
  ::store::ChunkDistributionMapResponse response;
  ASSERT_TRUE(world_.maps.GetCDMap(0, 1, &response));
  const ::store::ChunkDistributionMap& map = response.cdmap();
  EXPECT_EQ(map.vdisks_set().vdisks_set_size(), 12);
  EXPECT_EQ(map.vdisks_set().vdisks_set(0).io_address(), "127.0.0.2:7001");
  EXPECT_EQ(map.pool().total_capacity(), 12000u);  // MiB, from the root
  EXPECT_EQ(map.pool().available_capacity(), 12 * 333u);
  const auto& pgs = map.pgs_set().pgs();
  EXPECT_EQ(pgs[0].pg_status(), ::store::PG_STATUS_ACTIVE);
  EXPECT_EQ(pgs[0].auth_set_size(), 3);
  EXPECT_EQ(pgs[3].pg_status(), ::store::PG_STATUS_RECONSTRUCTION);
  EXPECT_EQ(pgs[4].pg_status(), ::store::PG_STATUS_DEGRADE);
  EXPECT_EQ(pgs[5].pg_status(), ::store::PG_STATUS_UNCERTAIN);
  EXPECT_EQ(pgs[5].auth_set_size(), 0);
  EXPECT_EQ(pgs[5].init_set_size(), 3);
  // The stored form keeps its fixed capacity figures.
  EXPECT_EQ(Stored().pool_info().total_capacity(), 1073741824u);
}

}  // namespace
}  // namespace dovex::orvo::testing
