// A migration whose target vdisk goes down around the switch, then comes
// back. Whenever its down event lands (as the copy ends, before the
// migration check is answered, queued across the reconstruction that folds
// the migrated shard into the init set, or after the PG is read-write
// again), and whether or not a new leader takes over while it is down, the
// PG settles while the vdisk is down and ends read-write and active with
// every init shard up: the migration dropped, or the migrated shard
// recovered where it is once its vdisk is back.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "machine_world.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

struct MigratedPool {
  const char* what;
  int hosts, disks_per_host;
  uint8_t data, crc, min_authority;  // erasure coding; 0: 3 copies
};
constexpr MigratedPool kMigratedPools[] = {
    {"3 copies", 4, 3, 0, 0, 0},
    {"erasure coding 4+2", 7, 2, 4, 2, 4},
};

// When the target vdisk's down event lands.
enum class DownLands { kWhileOut, kQueuedAcrossTheFold, kAfterTheSwitch };
struct DownMoment {
  const char* what;
  PGCmdIdx out;  // the command of the migration left out until then
  DownLands lands;
  bool migrated;  // the target vdisk holds the position in the end
};
constexpr DownMoment kDownMoments[] = {
    {"down as the copy ends", kCmdMigration, DownLands::kWhileOut, true},
    {"down before the check is answered", kCmdMigrationCheck, DownLands::kWhileOut, false},
    {"down queued across the fold", kCmdMigrationCheck, DownLands::kQueuedAcrossTheFold, true},
    {"down after the switch", kCmdMigrationCheck, DownLands::kAfterTheSwitch, true},
};

class MigrationBlink {
 public:
  explicit MigrationBlink(const MigratedPool& pool) {
    pool_ = world_.AddPool(pool.hosts, pool.disks_per_host, pool.data, pool.crc,
                           pool.min_authority);
    world_.Settle();
    pg_id_ = MakePGId(pool_, 0);
    const std::vector<uint32_t> init = world_.InitVdisks(world_.PG(pg_id_));
    shards_ = init.size();
    source_ = init[0];
    target_ = world_.FreeVdiskBeside(world_.PG(pg_id_), source_);
  }

  // Starts the migration and answers its commands as agents would, up to the
  // first command of `kind`, left out; its index.
  size_t MigrateUpTo(PGCmdIdx kind) {
    std::string message;
    EXPECT_TRUE(world_.pg().MigratePG(pg_id_, source_, target_, message)) << message;
    for (int round = 0; round < 100; ++round) {
      world_.Settle();
      for (size_t i : world_.commands.Unfinished()) {
        if (world_.commands.At(i).kind == kind) return i;
        world_.commands.Finish(i, false, 0);
      }
    }
    ADD_FAILURE() << "no command " << kind << ": " << world_.PG(pg_id_);
    return 0;
  }

  // The target vdisk in `condition`, its events queued for every PG on it as
  // the vdisk's analysis queues them.
  void Verdict(QNDiskState condition) {
    world_.disk_states.states[target_] = condition;
    const std::vector<uint32_t>* on = world_.pg().GetPGIdsByVDiskID(target_);
    if (on == nullptr) return;
    for (uint32_t pg_id : std::vector<uint32_t>(*on)) {
      world_.pg().TopologyAnalysisPGEvent(pg_id, target_);
    }
  }

  // Fails the test unless every PG of the pool, in memory and in the store,
  // is read-write and active with all its init shards up, the position
  // migrated held by the target vdisk (`migrated`) or by the source.
  void ExpectHealed(bool migrated) {
    ::store::DBCDMapInfo map;
    ASSERT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(pool_))));
    for (const ::store::DBPGInfo& stored : map.pgs_set()) {
      const PGInfo& pg = world_.PG(stored.pg_id());
      bool healed = pg.pg_fsm_table[kPGRWFSM] == RW_W &&
                    pg.pg_fsm_table[kPGRecoverFSM] == R_ACT &&
                    pg.pg_fsm_table[kPGMigrationFSM] == M_CMP && pg.recovery_set.empty() &&
                    pg.migration_set.empty() && pg.init_set.size() == shards_ &&
                    stored.pg_fsm_table(kPGRWFSM) == uint32_t(RW_W) &&
                    stored.pg_fsm_table(kPGRecoverFSM) == uint32_t(R_ACT) &&
                    size_t(stored.init_set_size()) == shards_;
      for (const auto& [vdisk, shard] : pg.init_set) healed &= shard->shard_fsm == ISS_UPED;
      for (const ::store::DBShardInfo& shard : stored.init_set()) {
        healed &= shard.shard_fsm() == uint32_t(ISS_UPED);
      }
      EXPECT_TRUE(healed) << "not healed: " << pg << "\nstored: " << stored.ShortDebugString();
    }
    const PGInfo& moved = world_.PG(pg_id_);
    EXPECT_EQ(moved.init_set.count(target_), migrated ? 1u : 0u) << moved;
    EXPECT_EQ(moved.init_set.count(source_), migrated ? 0u : 1u) << moved;
  }

  MachineWorld world_;
  InstalledRWActions rw_actions_;

 private:
  uint8_t pool_ = 0;
  uint32_t pg_id_ = 0;
  size_t shards_ = 0;
  uint32_t source_ = 0;
  uint32_t target_ = 0;
};

TEST(MigrationBlinkTest, APGHealsWhenItsTargetVdiskBlinksAroundTheSwitch) {
  for (const MigratedPool& pool : kMigratedPools) {
    for (const DownMoment& moment : kDownMoments) {
      for (bool take_over : {false, true}) {
        SCOPED_TRACE(std::string(pool.what) + ": " + moment.what +
                     (take_over ? ", a new leader while it is down" : ""));
        MigrationBlink blink(pool);
        MachineWorld& world = blink.world_;
        const size_t out = blink.MigrateUpTo(moment.out);
        switch (moment.lands) {
          case DownLands::kWhileOut:
            blink.Verdict(DiskDown);
            world.Settle();
            world.commands.Finish(out, false, 0);
            break;
          case DownLands::kQueuedAcrossTheFold:
            // The check's answer queues the reconstruction's event; the down
            // event queued behind it waits for a later pass, which finds the
            // migrated shard in the init set.
            world.commands.Finish(out, false, 0);
            blink.Verdict(DiskDown);
            break;
          case DownLands::kAfterTheSwitch:
            world.commands.Finish(out, false, 0);
            EXPECT_TRUE(world.AnswerAsAgents());
            blink.Verdict(DiskDown);
            break;
        }
        // Nothing is left to do while the vdisk is down.
        EXPECT_TRUE(world.AnswerAsAgents());
        if (take_over) {
          ASSERT_NO_FATAL_FAILURE(world.TakeOver());
          // The analysis of the down vdisk, qn_pg_check_vdisk_interval_ms later.
          world.timer.Advance(std::chrono::milliseconds(2000));
          EXPECT_TRUE(world.AnswerAsAgents());
        }
        blink.Verdict(DiskUp);
        EXPECT_TRUE(world.AnswerAsAgents());
        blink.ExpectHealed(moment.migrated);
        if (::testing::Test::HasFailure()) return;  // the first road that fails tells
      }
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
