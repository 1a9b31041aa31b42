// A new leader's PGs: loaded from the stored maps, then restarted in
// batches once the disk states are back.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "machine_world.h"
#include "pg_world.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

::store::DBShardInfo* AddShard(google::protobuf::RepeatedPtrField<::store::DBShardInfo>* set,
                               uint32_t vdisk, uint32_t state, uint32_t pos, uint32_t gen) {
  ::store::DBShardInfo* shard = set->Add();
  shard->set_vdisk_id(vdisk);
  shard->set_shard_fsm(state);
  shard->set_shard_pos(pos);
  shard->set_pg_gen(gen);
  shard->set_shard_gen(uint64_t{gen} << 33);
  return shard;
}

::store::DBPGInfo* AddPG(::store::DBCDMapInfo* map, uint32_t pg_id, uint32_t gen,
                         std::vector<uint32_t> states) {
  ::store::DBPGInfo* pg = map->add_pgs_set();
  pg->set_pg_id(pg_id);
  pg->set_pg_gen(gen);
  for (uint32_t state : states) pg->add_pg_fsm_table(state);
  return pg;
}

// Stores the pool's first PG as a leader mid-heal left it: position 0 lost
// with its disk (its init shard dead and sealed), recovered onto `fresh`,
// the recover check not passed yet. Returns the lost shard's vdisk.
uint32_t StoreRecoveredAwaitingCheck(MachineWorld& world, uint8_t pool, uint32_t fresh) {
  ::store::DBCDMapInfo map;
  EXPECT_TRUE(map.ParseFromString(world.store.Get(CDMapKey(pool))));
  ::store::DBPGInfo& stored = *map.mutable_pgs_set(0);
  EXPECT_EQ(stored.pg_id(), MakePGId(pool, 0));
  const std::array<uint32_t, 3> reconstructing = {RW_C, R_ACT, M_CMP};
  for (int machine = 0; machine < 3; ++machine) {
    stored.set_pg_fsm_table(machine, reconstructing[machine]);
  }
  uint32_t lost = 0;
  for (::store::DBShardInfo& shard : *stored.mutable_init_set()) {
    shard.set_shard_fsm(shard.shard_pos() == 0 ? ISS_DDSL : ISS_UPSL);
    if (shard.shard_pos() == 0) lost = shard.vdisk_id();
  }
  AddShard(stored.mutable_recovery_set(), fresh, RSS_UPRD, 0, stored.pg_gen());
  world.store.Put(CDMapKey(pool), map.SerializeAsString());
  return lost;
}

// The pool's first PG as the store holds it.
::store::DBPGInfo StoredFirstPG(MachineWorld& world, uint8_t pool) {
  ::store::DBCDMapInfo map;
  EXPECT_TRUE(map.ParseFromString(world.store.Get(CDMapKey(pool))));
  return map.pgs_set(0);
}

// The PG stored read-write and active, its three init shards up.
void ExpectReadWrite(const ::store::DBPGInfo& pg) {
  EXPECT_EQ(std::vector<uint32_t>(pg.pg_fsm_table().begin(), pg.pg_fsm_table().begin() + 3),
            (std::vector<uint32_t>{RW_W, R_ACT, M_CMP}));
  EXPECT_EQ(pg.init_set_size(), 3);
  for (const ::store::DBShardInfo& shard : pg.init_set()) {
    EXPECT_EQ(shard.shard_fsm(), uint32_t(ISS_UPED)) << "vdisk " << shard.vdisk_id();
  }
}

class PGRestartTest : public ::testing::Test {
 protected:
  PGWorld world_;
};

TEST_F(PGRestartTest, LoadingRebuildsRecordsAndIndexes) {
  ::store::DBCDMapInfo map;
  ::store::DBPGInfo* first = AddPG(&map, MakePGId(7, 0), 9, {RW_U, R_RCV, M_SLG, S_SRUN});
  AddShard(first->mutable_init_set(), 3, ISS_UPSL, 0, 8);
  AddShard(first->mutable_init_set(), 5, ISS_DOWN, 1, 9);
  AddShard(first->mutable_recovery_set(), 4, RSS_DWRD, 1, 9);
  AddShard(first->mutable_recovery_set(), 3, RSS_UPRG, 0, 9);
  ::store::DBPGInfo* second = AddPG(&map, MakePGId(7, 1), 1, {0, 0, 0, 0});
  AddShard(second->mutable_migration_set(), 3, MSS_UPMGR, 0, 1);
  AddPG(&map, MakePGId(7, 0), 2, {0, 0, 0, 0});  // listed twice: the first stays
  world_.pg().LoadFromCDMap(7, map);

  const PGInfo* pg = world_.pg().GetPGInfoByPGId(MakePGId(7, 0));
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->pg_gen, 9u);
  EXPECT_EQ(pg->pg_fsm_table, (std::array<uint8_t, 4>{RW_U, R_RCV, M_SLG, S_CMP}));
  EXPECT_EQ(pg->pool_ver, 0u);
  const ShardInfo& sealed = *pg->init_set.at(3);
  EXPECT_EQ(sealed.shard_fsm, ISS_UPSL);
  EXPECT_EQ(sealed.shard_fsm_idx, kInitShardFSM);
  EXPECT_EQ(sealed.pg_gen, 8u);
  EXPECT_EQ(sealed.shard_gen, uint64_t{8} << 33);
  EXPECT_EQ(pg->recovery_set.at(4)->shard_fsm_idx, kRecoveryShardFSM);
  EXPECT_EQ(world_.pg().GetShardInfoById(pg->pg_id, 4)->shard_fsm, RSS_DWRD);
  EXPECT_EQ(world_.pg().GetCurAvailPGCnt(7), 2u);
  std::vector<uint32_t> on3;
  world_.pg().GetPgidVecByVdiskId(3, on3);
  EXPECT_EQ(on3, (std::vector<uint32_t>{MakePGId(7, 0), MakePGId(7, 0), MakePGId(7, 1)}));
}

TEST_F(PGRestartTest, EveryPGResumesItsMachinesAndDeclaresUnknownDisksDead) {
  world_.disk_states.states = {{1, DiskUp}, {2, DiskDown}};
  world_.AddPG(1, 0, {1, 9})->pg_fsm_table[kPGRecoverFSM] = R_SLD;
  world_.AddPG(1, 1, {1, 2});
  PGInfo* moving = world_.AddPG(1, 2, {2});
  moving->pg_fsm_table = {RW_C, R_WTD, M_CHK, 0};
  world_.pg().PGReboot(MakePGId(1, 0));
  world_.pg().PGReboot(MakePGId(1, 1));
  world_.pg().PGReboot(MakePGId(1, 2));
  world_.pg().PGReboot(MakePGId(1, 3));  // no such PG: nothing
  const uint32_t p0 = MakePGId(1, 0), p1 = MakePGId(1, 1), p2 = MakePGId(1, 2);
  EXPECT_EQ(world_.queue().ExternalEvents(),
            (std::vector<QNEventType>{
                QNEventType::ShardEvent(p0, 9, kEventInitShard, ISE_DD),
                QNEventType::PGEvent(p0, kEventRecoverPG, RE_UP),
                QNEventType::PGEvent(p0, kEventMigrationPG, ME_CKRD),
                QNEventType::PGEvent(p1, kEventRecoverPG, RE_CKRD),
                QNEventType::PGEvent(p1, kEventMigrationPG, ME_CKRD),
                QNEventType::PGEvent(p2, kEventRecoverPG, RE_DSKF),
                QNEventType::PGEvent(p2, kEventMigrationPG, ME_REDO),
            }));
}

TEST_F(PGRestartTest, TheRestartRunsInBatchesAndHoldsTheAnalysisBack) {
  for (uint32_t index = 0; index < 100; ++index) world_.AddPG(1, index, {});
  SetOption("qn_max_handling_pg_cnt", "40");
  size_t tasks_before = world_.update.ran();
  // From inside a task, so that each batch is a task of its own.
  world_.update.Submit([&] {
    world_.pg().DoActionAfterInit();
    EXPECT_EQ(world_.pg().init_traversal_left(), 100u);
  });
  SetOption("qn_max_handling_pg_cnt", "65536");
  EXPECT_EQ(world_.update.ran() - tasks_before, 1u + 3u);  // 40, 40, 20
  EXPECT_EQ(world_.pg().init_traversal_left(), 0u);
  EXPECT_EQ(world_.queue().PoolExternalEventSize(), 200u);
}

// The disk view a new leader loads may hold vdisks down or dead whose
// events never reached their PGs: the restart drives them as those events
// would have, once the restart's own events are through.
TEST_F(PGRestartTest, VdisksTheDiskViewHoldsDownOrDeadAreAnalysed) {
  world_.AddRoot(2, 3);  // vdisks 1..6, all up
  world_.disk_states.states[2] = DiskDown;
  world_.disk_states.states[3] = DiskDead;
  const uint32_t p0 = MakePGId(1, 0);
  world_.AddPG(1, 0, {1, 2, 3});
  world_.AddPG(1, 1, {1, 4, 5});  // its vdisks are all up: nothing
  world_.update.Submit([&] { world_.pg().DoActionAfterInit(); });
  EXPECT_EQ(world_.pg().init_traversal_left(), 0u);
  world_.queue().PoolEventCollectInit();  // the restart's own events are handled
  world_.timer.Advance(std::chrono::milliseconds(2000));  // qn_pg_check_vdisk_interval_ms
  // The vdisks in either order, each with its shard event, then its PG's.
  const std::vector<QNEventType> down = {QNEventType::ShardEvent(p0, 2, kEventInitShard, ISE_DW),
                                         QNEventType::PGEvent(p0, kEventRecoverPG, RE_DOWN, 2)};
  const std::vector<QNEventType> dead = {QNEventType::ShardEvent(p0, 3, kEventInitShard, ISE_DD),
                                         QNEventType::PGEvent(p0, kEventRecoverPG, RE_DEAD, 3)};
  const std::vector<QNEventType> queued = world_.queue().ExternalEvents();
  ASSERT_EQ(queued.size(), 4u);
  const bool down_first = queued[0] == down[0];
  const std::vector<QNEventType>& first = down_first ? down : dead;
  const std::vector<QNEventType>& second = down_first ? dead : down;
  EXPECT_EQ(queued, (std::vector<QNEventType>{first[0], first[1], second[0], second[1]}));
}

// An event cycle writes a PG's map once before the actions of its moved
// machines and once after. A leader that ends between the two leaves the PG
// stored with its states moved and their actions not run; the next leader
// carries it on from the stored map alone, with no event from outside. So
// it does with a PG an older leader left waiting for an event that could not
// come: degraded, a shard sealed while its vdisk was down, the PG made
// read-write meanwhile, the vdisk up again; or active and read-write, a shard
// down or back behind whose PG event never reached it.
TEST(PGRestartMidStepTest, APGStoredBeforeItsActionsRanIsCarriedOn) {
  const struct {
    const char* stored;
    std::array<uint32_t, 3> machines;  // read-write, recovery, migration
    std::array<uint32_t, 3> init;      // the init shards' states, by position
    bool behind;                       // a shard is recovered where it is
  } cases[] = {
      {"made read-write, its sealed init shards not yet up",
       {RW_W, R_ACT, M_CMP},
       {ISS_UPSL, ISS_UPSL, ISS_UPSL},
       false},
      {"sealed, what follows not yet decided",
       {RW_C, R_SLD, M_CMP},
       {ISS_UPSL, ISS_UPSL, ISS_UPSL},
       false},
      {"degraded, a shard sealed before writes beside it, its vdisk up",
       {RW_R, R_DGR, M_CMP},
       {ISS_UPED, ISS_UPED, ISS_UPSL},
       true},
      {"degraded, a shard sealed before writes beside it, down when stored, its vdisk up now",
       {RW_R, R_DGR, M_CMP},
       {ISS_UPED, ISS_DWSL, ISS_UPED},
       true},
      {"read-write and active, a shard back behind", {RW_W, R_ACT, M_CMP},
       {ISS_UPED, ISS_UPED, ISS_UPIG},
       true},
      {"read-write and active, a shard down when stored, its vdisk up now", {RW_W, R_ACT, M_CMP},
       {ISS_UPED, ISS_DOWN, ISS_UPED},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    MachineWorld world;
    InstalledRWActions rw_actions;
    const uint8_t pool = world.AddPool(4, 3);
    world.Settle();
    ::store::DBCDMapInfo map;
    ASSERT_TRUE(map.ParseFromString(world.store.Get(CDMapKey(pool))));
    ::store::DBPGInfo& stored = *map.mutable_pgs_set(0);
    for (int machine = 0; machine < 3; ++machine) {
      stored.set_pg_fsm_table(machine, c.machines[machine]);
    }
    for (::store::DBShardInfo& shard : *stored.mutable_init_set()) {
      shard.set_shard_fsm(c.init[shard.shard_pos()]);
    }
    world.store.Put(CDMapKey(pool), map.SerializeAsString());

    ASSERT_NO_FATAL_FAILURE(world.TakeOver());
    EXPECT_TRUE(world.AnswerAsAgents());
    // The analysis of the vdisks the restart named, qn_pg_check_vdisk_interval_ms later.
    world.timer.Advance(std::chrono::milliseconds(2000));
    EXPECT_TRUE(world.AnswerAsAgents());

    const ::store::DBPGInfo now = StoredFirstPG(world, pool);
    EXPECT_EQ(now.pg_id(), MakePGId(pool, 0));
    ExpectReadWrite(now);
    const std::vector<PGCmdIdx> sent = world.commands.KindsOf(MakePGId(pool, 0));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kCmdRecover) != 0, c.behind);
  }
}

// A recovered shard is taken into the init set only once its recover check
// has passed. A leader that ended while every check of a PG failed left it
// stored waiting for one; the next leader checks it again, as the last one
// would have, and takes the shard only when a check passes.
TEST(PGRestartMidStepTest, ARecoveredShardWhoseCheckFailedIsCheckedAgainNotTaken) {
  const struct {
    const char* pool;
    int hosts, disks_per_host;
    uint8_t data, crc, min_authority;
  } cases[] = {
      {"3 copies", 4, 3, 0, 0, 0},
      {"erasure coding 4+2", 6, 2, 4, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    MachineWorld world;
    InstalledRWActions rw_actions;
    const uint8_t pool = world.AddPool(c.hosts, c.disks_per_host, c.data, c.crc, c.min_authority);
    world.Settle();
    const uint32_t pg_id = MakePGId(pool, 0);
    const uint32_t fresh = world.FreeVdisk(world.PG(pg_id));

    // The recover check failing ever since.
    const uint32_t lost = StoreRecoveredAwaitingCheck(world, pool, fresh);
    world.disk_states.states.erase(lost);

    // The next leader's agents answer each check before the next one is sent.
    ASSERT_NO_FATAL_FAILURE(world.TakeOver());
    const auto stored_pg = [&] { return StoredFirstPG(world, pool); };
    const auto shard_at_zero = [](const ::store::DBPGInfo& pg) {
      for (const ::store::DBShardInfo& shard : pg.init_set()) {
        if (shard.shard_pos() == 0) return shard.vdisk_id();
      }
      return 0u;
    };
    // Each check fails, now and when it is tried again, answered within the
    // event cycle it was sent in. The restart starts a check by more than one
    // road; past those first checks, one check goes on being tried, once per
    // qn_gen_pg_event_ms, as on a leader that never ended.
    constexpr std::chrono::milliseconds kCycle(10), kRetry(60000);  // qn_gen_pg_event_ms
    std::vector<std::chrono::milliseconds> sent;  // since the restart
    for (std::chrono::milliseconds t(0); t < kRetry * 5 / 2; t += kCycle) {
      world.timer.Advance(kCycle);
      for (const size_t i : world.commands.Unfinished()) {
        // The other PGs on the lost vdisk heal: their agents succeed.
        if (world.commands.At(i).pg.pg_id != pg_id) {
          world.commands.Finish(i, false, 0);
          continue;
        }
        EXPECT_EQ(world.commands.At(i).kind, kCmdRecoverCheck);
        world.commands.Finish(i, false, 5);
        sent.push_back(t);
      }
    }
    ASSERT_FALSE(sent.empty());
    const auto retries = std::count_if(sent.begin(), sent.end(), [&](auto t) {
      return t > sent.front() + kRetry / 2;
    });
    EXPECT_EQ(retries, 2) << sent.size() << " checks sent";
    const ::store::DBPGInfo waiting = stored_pg();
    EXPECT_EQ(waiting.pg_fsm_table(0), uint32_t(RW_C));
    EXPECT_EQ(shard_at_zero(waiting), lost);
    EXPECT_TRUE(waiting.recovery_set_size() == 1 && waiting.recovery_set(0).vdisk_id() == fresh);

    // A check that passes takes the shard.
    world.timer.Advance(kRetry);
    EXPECT_TRUE(world.AnswerAsAgents());
    const ::store::DBPGInfo healed = stored_pg();
    EXPECT_EQ(healed.pg_fsm_table(0), uint32_t(RW_W));
    EXPECT_EQ(shard_at_zero(healed), fresh);
    EXPECT_EQ(healed.recovery_set_size(), 0);
  }
}

// The disk view a new leader loads holds the vdisk a PG lost its shard with
// dead, and the restart has that vdisk analysed again. Seen on a takeover
// mid-heal: the restart checks the recovered shard by two roads (the second
// check replaces the first), the second passes, and the vdisk's analysis
// falls due while that pass waits for its event cycle; the reconstruction
// then replaces the dead shard before the vdisk's dead event reaches the PG.
// An event of a vdisk the PG has left says nothing of the PG: it stays
// read-write.
TEST(PGRestartMidStepTest, AVdiskEventForAShardTheReconstructionReplacedLeavesThePGReadWrite) {
  MachineWorld world;
  InstalledRWActions rw_actions;
  const uint8_t pool = world.AddPool(4, 3);
  world.Settle();
  const uint32_t pg_id = MakePGId(pool, 0);
  const uint32_t fresh = world.FreeVdisk(world.PG(pg_id));

  const uint32_t lost = StoreRecoveredAwaitingCheck(world, pool, fresh);
  world.disk_states.states[lost] = DiskDead;

  // On the next leader a check replaces the unfinished one of its PG, as the
  // command layer does.
  world.commands.ReplaceUnfinished(true);
  const auto restart = world.timer.Now();
  ASSERT_NO_FATAL_FAILURE(world.TakeOver());
  world.Settle();
  ASSERT_EQ(world.commands.KindsOf(pg_id),
            (std::vector<PGCmdIdx>{kCmdRecoverCheck, kCmdRecoverCheck}));
  ASSERT_EQ(world.commands.Unfinished(), std::vector<size_t>{1});

  // The second check passes just before the dead vdisk's analysis falls due
  // (qn_pg_check_vdisk_interval_ms after the restart), so that the vdisk's
  // events queue behind the pass's.
  constexpr std::chrono::milliseconds kAnalysis(2000);
  world.timer.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(
      restart + kAnalysis - std::chrono::milliseconds(1) - world.timer.Now()));
  world.commands.Finish(1, false, 0);
  world.timer.Advance(std::chrono::milliseconds(1));
  const std::vector<QNEventType> queued = world.queue().ExternalEvents();
  const auto place = [&](const QNEventType& event) {
    return std::find(queued.begin(), queued.end(), event) - queued.begin();
  };
  const auto dead = QNEventType::PGEvent(pg_id, kEventRecoverPG, RE_DEAD, lost);
  ASSERT_LT(place(dead), ptrdiff_t(queued.size()));
  ASSERT_LT(place(QNEventType::PGEvent(pg_id, kEventRWPG, RWE_RC)), place(dead));
  EXPECT_TRUE(world.AnswerAsAgents());

  const ::store::DBPGInfo now = StoredFirstPG(world, pool);
  ExpectReadWrite(now);
  for (const ::store::DBShardInfo& shard : now.init_set()) EXPECT_NE(shard.vdisk_id(), lost);
  EXPECT_EQ(now.recovery_set_size(), 0);
  // Nothing was sent for it past the two checks.
  EXPECT_EQ(world.commands.KindsOf(pg_id).size(), 2u);
}

}  // namespace
}  // namespace dovex::orvo::testing
