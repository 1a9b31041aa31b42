// A heal interrupted at each of its steps. A PG loses a vdisk and heals:
// sealed, back-filled onto a replacement (or recovered in place when the
// vdisk comes back), checked, the replacement folded into the init set,
// read-write again. At every step of that road each vdisk of the PG (every
// init shard's, the returning one included, and the replacement's) in turn
// goes down and comes back, or dies, its events admitted at the next check
// or at once, and a new leader may take over right then. Once the vdisks
// are up again, or the dead ones replaced, every PG of the pool ends
// read-write and active with every init shard up, without any further event
// from outside.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <set>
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

// How the hit lands.
struct Landing {
  const char* what;
  bool admitted;   // its events are admitted at once
  bool take_over;  // a new leader takes over right after
};
constexpr Landing kLandings[] = {
    {"admitted at the next check", false, false},
    {"admitted at once", true, false},
    {"a new leader then", false, true},
};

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

// A pool's root, policy and PGs a vdisk. Every step carries the work of all
// the PGs on the vdisks it touches, and erasure coding's PGs are twice as
// wide: 6 to a vdisk rather than the default 12 keep its thousands of roads
// about as quick as those of 3 copies, each vdisk of the PG followed still
// carrying other PGs, some of them healing beside it.
struct PoolShape {
  const char* what;
  int hosts, disks_per_host;
  uint8_t data, crc, min_authority;  // erasure coding; 0: 3 copies
  int pgs_per_vdisk;
};
constexpr PoolShape kShapes[] = {
    {"3 copies", 4, 3, 0, 0, 0, 12},
    {"erasure coding 4+2", 7, 2, 4, 2, 4, 6},
};

// One heal of PG pool.0, driven one step at a time as agents that always
// succeed would drive it: of its first init vdisk, that died (back-filled
// onto a replacement) or that came back (`in_place`: recovered where it is).
class Heal {
 public:
  Heal(const PoolShape& shape, bool in_place) {
    world_.commands.ReplaceUnfinished(true);
    {
      const ScopedOption pgs("qn_pool_default_pg_cnt_per_vdisk",
                             std::to_string(shape.pgs_per_vdisk));
      pool_ = world_.AddPool(shape.hosts, shape.disks_per_host, shape.data, shape.crc,
                             shape.min_authority);
    }
    world_.Settle();
    world_.store.Hold(true);
    pg_id_ = MakePGId(pool_, 0);
    const std::vector<uint32_t> init = world_.InitVdisks(world_.PG(pg_id_));
    shards_ = init.size();
    if (in_place) {
      // Down long enough for the PG to settle degraded, then back.
      Verdict(init[0], DiskDown);
      Quiet();
      Verdict(init[0], DiskUp);
    } else {
      Verdict(init[0], DiskDead);
    }
  }

  // One step: the oldest map write out is answered (so that a cycle's
  // actions, and its second publication, are steps of their own); else the
  // commands out; else one event-check interval passes (those in which
  // nothing falls due pass at once while only the vdisks' analysis waits);
  // else the delayed retries fall due. False when nothing is left to do:
  // three rounds of retries in a row published no map and sent nothing (a
  // PG waiting for a vdisk retries as long as it waits).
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
        world_.queue().PoolExternalEventSize() != 0 || world_.pg().running_event()) {
      world_.timer.Advance(kCycle);
      return true;
    }
    if (world_.pg().vdisk_events_waiting() != 0) {
      // To the end of the interval in which the next event falls due.
      const milliseconds due = world_.timer.NextDueIn().value_or(kCycle);
      world_.timer.Advance(std::max(kCycle, (due + kCycle - milliseconds(1)) / kCycle * kCycle));
      return true;
    }
    const std::pair<uint64_t, size_t> now{world_.maps.GetCDMapVerByPoolId(pool_),
                                          world_.commands.size()};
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

  // The vdisks of the PG's init and recovery shards now, but the dead ones
  // (a dead vdisk can only come back, as a new disk).
  std::vector<uint32_t> LiveVdisks() {
    std::vector<uint32_t> live;
    const PGInfo& pg = world_.PG(pg_id_);
    for (const ShardMap* set : {&pg.init_set, &pg.recovery_set}) {
      for (const auto& [vdisk, shard] : *set) {
        if (world_.disk_states.states[vdisk] != DiskDead) live.push_back(vdisk);
      }
    }
    return live;
  }

  // Fails the test, naming the first PG that is not, unless every PG of the
  // pool, in memory and in the store, is read-write and active with all its
  // init shards up, none on a dead vdisk.
  void ExpectHealed() {
    ::store::DBCDMapInfo map;
    ASSERT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(pool_))));
    ASSERT_EQ(size_t(map.pgs_set_size()), world_.pg().GetAllPGsByPoolId(pool_).size());
    for (const ::store::DBPGInfo& stored : map.pgs_set()) {
      const PGInfo& pg = world_.PG(stored.pg_id());
      if (!Healed(pg, stored)) {
        ADD_FAILURE() << "not healed: " << pg << "\nstored: " << stored.ShortDebugString();
        return;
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

 private:
  // The PG and its stored form are read-write and active, with all init
  // shards up and none on a dead vdisk.
  bool Healed(const PGInfo& pg, const ::store::DBPGInfo& stored) {
    if (pg.pg_fsm_table[kPGRWFSM] != RW_W || pg.pg_fsm_table[kPGRecoverFSM] != R_ACT ||
        pg.pg_fsm_table[kPGMigrationFSM] != M_CMP || !pg.recovery_set.empty() ||
        pg.init_set.size() != shards_ || stored.pg_fsm_table(kPGRWFSM) != uint32_t(RW_W) ||
        stored.pg_fsm_table(kPGRecoverFSM) != uint32_t(R_ACT) ||
        size_t(stored.init_set_size()) != shards_) {
      return false;
    }
    for (const auto& [vdisk, shard] : pg.init_set) {
      if (shard->shard_fsm != ISS_UPED || world_.disk_states.states[vdisk] == DiskDead) {
        return false;
      }
    }
    for (const ::store::DBShardInfo& shard : stored.init_set()) {
      if (shard.shard_fsm() != uint32_t(ISS_UPED)) return false;
    }
    return true;
  }

  MachineWorld world_;
  InstalledRWActions rw_actions_;
  uint8_t pool_ = 0;
  uint32_t pg_id_ = 0;
  size_t shards_ = 0;  // the PG's init shards
  // The pool's map version and the commands sent when last idle, and the
  // rounds of retries since then.
  std::pair<uint64_t, size_t> idle_since_;
  int idle_retries_ = 0;
};

// The heal undisturbed: the vdisks of the PG that can be hit after each of
// its steps (the first entry before any step, the last once nothing is left
// to do).
std::vector<std::vector<uint32_t>> LiveVdisksByStep(const PoolShape& shape, bool in_place) {
  Heal heal(shape, in_place);
  std::vector<std::vector<uint32_t>> by_step{heal.LiveVdisks()};
  while (heal.Step()) by_step.push_back(heal.LiveVdisks());
  heal.ExpectHealed();
  return by_step;
}

// The heal with `vdisk` hit at step `hit`.
void HealHitAt(const PoolShape& shape, bool in_place, int hit, uint32_t vdisk,
               const Blink& blink, const Landing& landing) {
  Heal heal(shape, in_place);
  for (int i = 0; i < hit; ++i) heal.Step();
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
  heal.ExpectHealed();
}

TEST(HealInterruptionsTest, EveryPGHealsWhateverStepOfAHealAnyVdiskOfThePGBlinksOrDiesAt) {
  QuietLog quiet;
  for (const PoolShape& shape : kShapes) {
    for (bool in_place : {false, true}) {
      const std::string heal = std::string(shape.what) +
                               (in_place ? ", recovered in place" : ", back-filled");
      const std::vector<std::vector<uint32_t>> live = LiveVdisksByStep(shape, in_place);
      const int steps = int(live.size()) - 1;
      ASSERT_GT(steps, 5) << heal;
      // Before the first step: the init vdisks but the lost one, unless it
      // came back; the replacement comes later.
      const std::set<uint32_t> init(live[0].begin(), live[0].end());
      std::set<uint32_t> hit_vdisks;
      for (int hit = 0; hit <= steps; ++hit) {
        for (uint32_t vdisk : live[hit]) {
          hit_vdisks.insert(vdisk);
          const std::string whose =
              init.count(vdisk) == 0 ? "the replacement's vdisk " : "an init shard's vdisk ";
          for (const Landing& landing : kLandings) {
            for (const Blink& blink : kBlinks) {
              SCOPED_TRACE(heal + ": " + blink.what + ", " + whose + std::to_string(vdisk) +
                           ", " + landing.what + ", at step " + std::to_string(hit) + " of " +
                           std::to_string(steps));
              HealHitAt(shape, in_place, hit, vdisk, blink, landing);
              if (::testing::Test::HasFailure()) return;  // the first road that fails tells
            }
          }
        }
      }
      // Each init shard's vdisk but a dead one, and the replacement's.
      const size_t shards = shape.data != 0 ? size_t(shape.data + shape.crc) : 3;
      EXPECT_EQ(init.size(), in_place ? shards : shards - 1) << heal;
      EXPECT_EQ(hit_vdisks.size(), shards) << heal;
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
