// A heal interrupted at each of its steps. A PG loses a vdisk and heals:
// sealed, back-filled onto a replacement (or recovered in place when the
// vdisk comes back), checked, the replacement folded into the init set,
// read-write again. At every step of that road another vdisk of the PG (a
// surviving init shard's, or the replacement's) goes down and comes back,
// or dies, its events admitted at the next check or at once, and a new
// leader may take over right then. Once the PG's vdisks are up again, or
// the dead ones replaced, the PG ends read-write and active with every init
// shard up, without any further event from outside.
#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "common/logger.h"
#include "machine_world.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using std::chrono::milliseconds;

constexpr milliseconds kCycle(10);     // qn_event_check_interval_ms, qn_pg_resched_interval_msec
constexpr milliseconds kRetry(60000);  // qn_gen_pg_event_ms

// What the hit vdisk does: its condition from the step it is hit at, one
// step later and once nothing is left to do (kNoChange: it stays as it is).
constexpr QNDiskState kNoChange = DiskInit;
struct Blink {
  const char* what;
  QNDiskState at_hit, next_step, once_quiet;
};
constexpr Blink kBlinks[] = {
    {"down, up once quiet", DiskDown, kNoChange, DiskUp},
    {"down, up at the next step", DiskDown, DiskUp, kNoChange},
    {"down, dead once quiet", DiskDown, kNoChange, DiskDead},
    {"dead", DiskDead, kNoChange, kNoChange},
};

enum class Victim { kSurvivor, kReplacement };

// Warnings and errors only, for the life of the object: the roads below log
// some hundred thousand lines at debug. The line it logs first makes the
// logging library's own objects before the machines' handlers, which log as
// the program ends and so must go first.
class QuietLog {
 public:
  QuietLog() : was_(Logger::GetCoreSeverityLvl()) {
    QN_LOG(info) << "Warnings and errors only from here on.";
    Logger::SetCoreSeverityLvl(logger::warning);
  }
  ~QuietLog() { Logger::SetCoreSeverityLvl(was_); }

 private:
  logger::severity_level was_;
};

// A pool's root and policy.
struct PoolShape {
  const char* what;
  int hosts, disks_per_host;
  uint8_t data, crc, min_authority;  // erasure coding; 0: 3 copies
};
constexpr PoolShape kShapes[] = {
    {"3 copies", 4, 3, 0, 0, 0},
    {"erasure coding 4+2", 7, 2, 4, 2, 4},
};

// One heal of PG pool.0, driven one step at a time as agents that always
// succeed would drive it: of a vdisk that died (back-filled onto a
// replacement) or that came back (`in_place`: recovered where it is).
class Heal {
 public:
  Heal(const PoolShape& shape, bool in_place) {
    world_.commands.ReplaceUnfinished(true);
    pool_ = world_.AddPool(shape.hosts, shape.disks_per_host, shape.data, shape.crc,
                           shape.min_authority);
    world_.Settle();
    world_.store.Hold(true);
    pg_id_ = MakePGId(pool_, 0);
    const std::vector<uint32_t> init = world_.InitVdisks(world_.PG(pg_id_));
    shards_ = init.size();
    lost_ = init[0];
    survivor_ = init[1];
    if (in_place) {
      // Down long enough for the PG to settle degraded, then back.
      Verdict(lost_, DiskDown);
      Quiet();
      Verdict(lost_, DiskUp);
    } else {
      Verdict(lost_, DiskDead);
    }
  }

  // One step: the oldest map write out is answered (so that a cycle's
  // actions, and its second publication, are steps of their own); else the
  // commands out; else one event-check interval passes; else the delayed
  // retries fall due. False when nothing is left to do: three
  // rounds of retries in a row changed nothing of the PG and sent nothing
  // (a PG waiting for a vdisk retries as long as it waits).
  bool Step() {
    if (world_.store.Complete(0)) return true;
    const std::vector<size_t> open = world_.commands.Unfinished();
    if (!open.empty()) {
      for (size_t i : open) {
        // A command replaced meanwhile has had its end.
        if (!world_.commands.At(i).finished) world_.commands.Finish(i, false, 0);
      }
      return true;
    }
    if (world_.queue().PoolIsInternalEventSize() != 0 ||
        world_.queue().PoolExternalEventSize() != 0 || world_.pg().running_event() ||
        world_.pg().vdisk_events_waiting() != 0) {
      world_.timer.Advance(kCycle);
      return true;
    }
    ::store::DBPGInfo stored;
    PGMgt::GetDBPGInfo(world_.PG(pg_id_), &stored);
    const std::string now = stored.SerializeAsString() + std::to_string(world_.commands.size());
    if (now != idle_since_) {
      idle_since_ = now;
      idle_retries_ = 0;
    }
    if (world_.timer.pending() == 0 || idle_retries_ == 3) return false;
    ++idle_retries_;
    world_.timer.Advance(kRetry);
    return true;
  }
  // Steps until nothing is left to do; false (a failure naming the PG) when
  // that never comes.
  bool Quiet() {
    for (int i = 0; i < 2000; ++i) {
      if (!Step()) return true;
    }
    ADD_FAILURE() << "never quiet: " << world_.PG(pg_id_);
    return false;
  }

  // The vdisk's disk now in `condition`, its events queued for every PG on it
  // as the vdisk's analysis queues them. `admitted`: the queue's check falls
  // due right then, behind the events the machines raised so far.
  void Verdict(uint32_t vdisk, QNDiskState condition, bool admitted = false) {
    world_.disk_states.states[vdisk] = condition;
    const std::vector<uint32_t>* on = world_.pg().GetPGIdsByVDiskID(vdisk);
    if (on != nullptr) {
      for (uint32_t pg_id : std::vector<uint32_t>(*on)) {
        world_.pg().TopologyAnalysisPGEvent(pg_id, vdisk);
      }
    }
    if (admitted) world_.pg().FsmRunExternalEvent();
  }

  // The victim's vdisk now; 0 when it has none (no replacement yet).
  uint32_t VictimVdisk(Victim victim) {
    if (victim == Victim::kSurvivor) return survivor_;
    const PGInfo& pg = world_.PG(pg_id_);
    return pg.recovery_set.empty() ? 0 : pg.recovery_set.begin()->first;
  }

  // Fails the test unless the PG, in memory and in the store, is read-write
  // and active with all its init shards up, none on a vdisk in `gone`.
  void ExpectHealed(const std::vector<uint32_t>& gone) {
    const PGInfo& pg = world_.PG(pg_id_);
    std::ostringstream text;
    text << pg;
    SCOPED_TRACE(text.str());
    EXPECT_EQ(pg.pg_fsm_table[kPGRWFSM], RW_W);
    EXPECT_EQ(pg.pg_fsm_table[kPGRecoverFSM], R_ACT);
    EXPECT_EQ(pg.pg_fsm_table[kPGMigrationFSM], M_CMP);
    EXPECT_TRUE(pg.recovery_set.empty());
    EXPECT_EQ(pg.init_set.size(), shards_);
    for (const auto& [vdisk, shard] : pg.init_set) {
      EXPECT_EQ(shard->shard_fsm, ISS_UPED) << "vdisk " << vdisk;
      for (uint32_t left : gone) EXPECT_NE(vdisk, left);
    }
    ::store::DBCDMapInfo map;
    ASSERT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(pool_))));
    for (const ::store::DBPGInfo& stored : map.pgs_set()) {
      if (stored.pg_id() != pg_id_) continue;
      EXPECT_EQ(stored.pg_fsm_table(kPGRWFSM), uint32_t(RW_W));
      EXPECT_EQ(stored.pg_fsm_table(kPGRecoverFSM), uint32_t(R_ACT));
      for (const ::store::DBShardInfo& shard : stored.init_set()) {
        EXPECT_EQ(shard.shard_fsm(), uint32_t(ISS_UPED)) << "stored vdisk " << shard.vdisk_id();
      }
    }
  }

  // A new leader takes over; the last one's map writes out have landed.
  void TakeOver() {
    world_.store.Hold(false);
    world_.store.CompleteAll();
    world_.TakeOver();
    world_.store.Hold(true);
  }

  MachineWorld& world() { return world_; }

  // The vdisks the PG should have left once healed.
  std::vector<uint32_t> Gone() {
    std::vector<uint32_t> gone;
    for (const auto& [vdisk, state] : world_.disk_states.states) {
      if (state == DiskDead) gone.push_back(vdisk);
    }
    return gone;
  }

 private:
  MachineWorld world_;
  InstalledRWActions rw_actions_;
  uint8_t pool_ = 0;
  uint32_t pg_id_ = 0;
  size_t shards_ = 0;       // the PG's init shards
  uint32_t lost_ = 0;       // the vdisk whose loss starts the heal
  uint32_t survivor_ = 0;   // an init vdisk that outlives it
  std::string idle_since_;  // the PG and its commands when last idle
  int idle_retries_ = 0;    // rounds of retries since then
};

// The steps of the heal when nothing interrupts it.
int StepsOfAWholeHeal(const PoolShape& shape, bool in_place) {
  Heal heal(shape, in_place);
  int steps = 0;
  while (heal.Step()) ++steps;
  heal.ExpectHealed(heal.Gone());
  return steps;
}

// How the hit lands.
struct Landing {
  bool admitted;   // its events are admitted at once
  bool take_over;  // a new leader takes over right after
};

// The heal with the victim hit at step `hit`; false when the victim had no
// vdisk then (nothing was hit).
bool HealHitAt(const PoolShape& shape, bool in_place, int hit, Victim victim,
               const Blink& blink, const Landing& landing) {
  Heal heal(shape, in_place);
  for (int i = 0; i < hit; ++i) heal.Step();
  const uint32_t vdisk = heal.VictimVdisk(victim);
  if (vdisk == 0) return false;
  heal.Verdict(vdisk, blink.at_hit, landing.admitted);
  if (landing.take_over) heal.TakeOver();
  if (blink.next_step != kNoChange) {
    heal.Step();
    heal.Verdict(vdisk, blink.next_step);
  }
  EXPECT_TRUE(heal.Quiet());
  if (blink.once_quiet != kNoChange) {
    heal.Verdict(vdisk, blink.once_quiet);
    EXPECT_TRUE(heal.Quiet());
  }
  heal.ExpectHealed(heal.Gone());
  return true;
}

TEST(HealInterruptionsTest, APGHealsWhateverStepOfItsHealAnotherVdiskBlinksOrDiesAt) {
  QuietLog quiet;
  const struct {
    const char* what;
    Landing landing;
  } landings[] = {
      {"admitted at the next check", {false, false}},
      {"admitted at once", {true, false}},
      {"a new leader then", {false, true}},
  };
  for (const PoolShape& shape : kShapes) {
    for (bool in_place : {false, true}) {
      const std::string heal = std::string(shape.what) +
                               (in_place ? ", recovered in place" : ", back-filled");
      const int steps = StepsOfAWholeHeal(shape, in_place);
      ASSERT_GT(steps, 5) << heal;
      int hits = 0;
      for (const auto& l : landings) {
        for (Victim victim : {Victim::kSurvivor, Victim::kReplacement}) {
          for (const Blink& blink : kBlinks) {
            for (int hit = 0; hit <= steps; ++hit) {
              SCOPED_TRACE(heal + ": " + blink.what +
                           (victim == Victim::kSurvivor ? ", a surviving init shard's vdisk"
                                                        : ", the replacement's vdisk") +
                           ", " + l.what + ", at step " + std::to_string(hit) + " of " +
                           std::to_string(steps));
              hits += HealHitAt(shape, in_place, hit, victim, blink, l.landing);
              if (::testing::Test::HasFailure()) return;  // the first road that fails tells
            }
          }
        }
      }
      EXPECT_GT(hits, steps * 12) << heal;
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
