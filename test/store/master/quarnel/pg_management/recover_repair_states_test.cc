// The recovering and back-filling recovery states of a 3-copy PG: the
// bandwidth each asks for on which hosts, the command it sends or the
// finishing event it raises instead, and what each outcome of the command
// gives back and queues.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "machine_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using Events = std::vector<QNEventType>;
using Hosts = std::vector<uint32_t>;

class RepairStatesTest : public OnePGMachineTest {
 protected:
  // Puts both bandwidth options back after each test, so a value set by one does not reach the
  // next; the back-fill test below counts on the 64.
  void TearDown() override {
    SetOption("qn_max_pg_recover_bw", "0");
    SetOption("qn_max_pg_bio_bw", "64");
  }
  uint8_t Pos(size_t i) const { return pg_->init_set.at(v_[i])->shard_pos; }
  QNEventType Recover(int32_t event) const { return PGEvent(id(), kEventRecoverPG, event); }
  uint32_t H(uint32_t vdisk) { return world_.HostOf(vdisk); }

  // In-place recovery of v0 from v1 and v2.
  void Returning() {
    // The tests call the actions by hand, so the recovery state the PG would be in is written
    // straight into its table. Of the shards, v0 in ISS_UPIG is the one to copy to, and the
    // ISS_UPED and ISS_UPSL ones are both sources.
    pg_->pg_fsm_table[kPGRecoverFSM] = R_RCV;
    world_.SetInit(*pg_, {ISS_UPIG, ISS_UPED, ISS_UPSL});
  }
  // Back-fill of a new shard for dead v0, on a vdisk beside v1; returns it.
  uint32_t Replaced() {
    pg_->pg_fsm_table[kPGRecoverFSM] = R_BCF;
    world_.SetInit(*pg_, {ISS_DEAD, ISS_UPSL, ISS_UPSL});
    // Sharing v1's host puts that host among both the sources and the destinations, which the
    // double charge below depends on.
    const uint32_t spare = world_.FreeVdiskBeside(*pg_, v_[1]);
    // The new shard takes v0's position and starts in RSS_UPRG, the state that makes it a
    // destination of the back-fill.
    world_.AddShard(*pg_, kRecoveryShardFSM, spare, Pos(0), RSS_UPRG);
    return spare;
  }
};

// With nothing to copy or nowhere to copy from, the action must raise its finishing event itself,
// since no command will complete to do so. A shard in ISS_UPCK is no source either, as the second
// case shows.
TEST_F(RepairStatesTest, NothingToCopyFinishesAtOnceWithoutBandwidth) {
  struct Case {
    const char* name;
    void (*action)(void*);
    int32_t state;
    std::vector<int32_t> init;
    int new_shards;  // back-fill shards: 1 on a vdisk, 2 with one the topology lacks
    Events external;
  } cases[] = {
      {"no shard came back", RECOVERYINGAction, R_RCV, {ISS_UPSL, ISS_UPED, ISS_DOWN}, 0,
       {Recover(RE_RCVR)}},
      {"no source", RECOVERYINGAction, R_RCV, {ISS_UPIG, ISS_DOWN, ISS_UPCK}, 0,
       {Recover(RE_RCVR)}},
      {"no new shard", BACK_FILLINGAction, R_BCF, {ISS_DEAD, ISS_UPSL, ISS_UPSL}, 0,
       {Recover(RE_BKFR)}},
      {"too few usable shards", BACK_FILLINGAction, R_BCF, {ISS_DEAD, ISS_DOWN, ISS_UPIG}, 1,
       {Recover(RE_BKFR)}},
      {"a destination the topology lacks", BACK_FILLINGAction, R_BCF,
       {ISS_DEAD, ISS_UPSL, ISS_UPSL}, 2, {Recover(RE_BKFR)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pg_->pg_fsm_table[kPGRecoverFSM] = uint8_t(c.state);
    world_.SetInit(*pg_, c.init);
    // A known destination first: an unknown one after it still stops the
    // action.
    if (c.new_shards >= 1) {
      world_.AddShard(*pg_, kRecoveryShardFSM, world_.FreeVdisk(*pg_), Pos(0), RSS_UPRG);
    }
    if (c.new_shards >= 2) world_.AddShard(*pg_, kRecoveryShardFSM, 4000, Pos(0), RSS_UPRG);
    c.action(pg_);
    EXPECT_EQ(world_.Take().external, c.external);
    EXPECT_TRUE(world_.throttle.calls.empty());
    EXPECT_EQ(world_.commands.size(), 0u);
    // The ids are gathered first because deleting a shard changes the set being walked. Without
    // this cleanup the next case would start with the shards of this one.
    std::vector<uint32_t> added;
    for (const auto& entry : pg_->recovery_set) added.push_back(entry.first);
    for (uint32_t vdisk : added) pg_->ShardDelete(kRecoveryShardFSM, vdisk);
  }
}

TEST_F(RepairStatesTest, ARecoveryIsChargedOnItsHostsAndGivesTheChargeBack) {
  // Taken as its low 32 bits: 1.
  SetOptionUnchecked(&common::Configs::qn_max_pg_recover_bw, 4294967297ul);
  Returning();
  RECOVERYINGAction(pg_);
  ASSERT_EQ(world_.throttle.calls.size(), 1u);
  const FakeThrottle::Call& apply = world_.throttle.calls[0];
  // Both lists hold hosts, not vdisks: the two source shards' hosts on one side, the returning
  // shard's host on the other.
  EXPECT_EQ(apply.src, (Hosts{H(v_[1]), H(v_[2])}));
  EXPECT_EQ(apply.dst, Hosts{H(v_[0])});
  EXPECT_EQ(apply.bw, 1u);
  ASSERT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdRecover});
  EXPECT_TRUE(world_.Take().external.empty());  // the completion finishes

  // Ends command 0 as not discarded and with result 0, the one combination that counts as success
  // here.
  world_.commands.Finish(0, false, 0);
  ASSERT_EQ(world_.throttle.calls.size(), 2u);
  EXPECT_FALSE(world_.throttle.calls[1].apply);
  EXPECT_EQ(world_.throttle.Held(0), 0);
  // The shard's own event is queued ahead of the PG's, so v0 is marked before the recovery state
  // moves on.
  EXPECT_EQ(world_.Take().external,
            (Events{ShardEvent(id(), v_[0], kEventInitShard, ISE_RS), Recover(RE_RCVR)}));
}

TEST_F(RepairStatesTest, ABackfillChargesAHostOfBothListsTwice) {
  const uint32_t spare = Replaced();
  BACK_FILLINGAction(pg_);
  ASSERT_EQ(world_.throttle.calls.size(), 1u);
  EXPECT_EQ(world_.throttle.calls[0].src, (Hosts{H(v_[1]), H(v_[2])}));
  EXPECT_EQ(world_.throttle.calls[0].dst, Hosts{H(spare)});
  // v1's host is charged 64 as a source and 64 again as the home of the spare, 128 in all. The
  // completion has to return both parts, or the host would stay charged.
  EXPECT_EQ(world_.throttle.Held(H(v_[1])), 2 * 64);
  world_.commands.Finish(0, false, 0);
  EXPECT_EQ(world_.throttle.Held(H(v_[1])), 0);
  EXPECT_EQ(world_.Take().external,
            (Events{ShardEvent(id(), spare, kEventRecoveryShard, RSE_RS), Recover(RE_BKFR)}));
}

// The recovered shard at position 1 is enough usable data for a 3-copy PG, so the back-fill goes
// ahead. No init shard is up, though, and the recovered shard's host is not listed as a source, so
// only the destination is charged.
TEST_F(RepairStatesTest, ABackfillWithEnoughShardsButNoAuthorityHasNoSourceHost) {
  pg_->pg_fsm_table[kPGRecoverFSM] = R_BCF;
  world_.SetInit(*pg_, {ISS_DEAD, ISS_DOWN, ISS_DOWN});
  world_.AddShard(*pg_, kRecoveryShardFSM, world_.FreeVdisk(*pg_, 0), Pos(1), RSS_UPRD);
  // The same call yields another vdisk this time, because the first one now belongs to the PG.
  const uint32_t spare = world_.FreeVdisk(*pg_, 0);
  world_.AddShard(*pg_, kRecoveryShardFSM, spare, Pos(0), RSS_UPRG);
  BACK_FILLINGAction(pg_);
  ASSERT_EQ(world_.throttle.calls.size(), 1u);
  EXPECT_TRUE(world_.throttle.calls[0].src.empty());
  EXPECT_EQ(world_.throttle.calls[0].dst, Hosts{H(spare)});
  EXPECT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdBackfill});
}

// A refusal sends no command, so no completion could finish the state. The finishing event is
// therefore queued with a delay, which avoids asking again at once while the bandwidth is still
// taken.
TEST_F(RepairStatesTest, RefusedBandwidthFinishesLater) {
  world_.throttle.admit = false;
  Returning();
  RECOVERYINGAction(pg_);
  // The PG can be reused for the back-fill because the refused recovery left no command and no
  // charge behind.
  Replaced();
  BACK_FILLINGAction(pg_);
  EXPECT_EQ(world_.commands.size(), 0u);
  EXPECT_TRUE(world_.Take().external.empty());
  EXPECT_EQ(world_.Delayed(), (Events{Recover(RE_RCVR), Recover(RE_BKFR)}));
  EXPECT_EQ(world_.throttle.Held(0), 0);
}

// A missing throttle counts as a refusal, not as unlimited bandwidth: the event comes later, just
// as when the throttle says no.
TEST_F(RepairStatesTest, WithoutAThrottleNothingIsAdmitted) {
  world_.pg().SetRecoveryThrottle(nullptr);
  Returning();
  RECOVERYINGAction(pg_);
  EXPECT_EQ(world_.commands.size(), 0u);
  EXPECT_EQ(world_.Delayed(), Events{Recover(RE_RCVR)});
}

// For a back-fill that failed or ran on an older generation, the new shard is declared dead at
// once and RE_BKFR follows later. A replaced command says nothing about the shard, so it never
// raises RSE_DD, and it is retried only if the PG is still in the state that sent it.
TEST_F(RepairStatesTest, EveryOutcomeGivesTheBandwidthBackOnce) {
  struct Case {
    const char* name;
    bool backfill;
    bool is_discard;
    int ret;
    bool regenerated;
    bool dead_shard;  // RSE_DD for the new shard at once
    int32_t later;    // the finishing event after the delay; -1 none
    int32_t state = R_ACT;  // the PG's recovery state when the end comes
  } cases[] = {
      {"recovery failed", false, false, 2, false, false, RE_RCVR},
      {"recovery of an older generation", false, false, 0, true, false, RE_RCVR},
      {"recovery replaced once the PG moved on", false, true, 3, false, false, -1},
      // Replaced while the PG waits for it: it copies again later.
      {"recovery replaced while recovering", false, true, 3, false, false, RE_RCVR, R_RCV},
      {"back-fill failed", true, false, 6, false, true, RE_BKFR},
      {"back-fill of an older generation", true, false, 0, true, true, RE_BKFR},
      {"back-fill replaced once the PG moved on", true, true, 3, false, false, -1},
      {"back-fill replaced while back-filling", true, true, 3, false, false, RE_BKFR, R_BCF},
      {"back-fill replaced once recovering", true, true, 3, false, false, -1, R_RCV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.commands.Clear();
    world_.throttle.calls.clear();
    // The command is sent under generation 1. Cases that raise it to 2 before the end make a
    // result of 0 count as a failure.
    pg_->pg_gen = 1;
    std::vector<uint32_t> old;
    for (const auto& entry : pg_->recovery_set) old.push_back(entry.first);
    // Replaced() adds a shard each time, so the spare of the previous case must go first, or there
    // would be two destinations.
    for (uint32_t vdisk : old) pg_->ShardDelete(kRecoveryShardFSM, vdisk);
    uint32_t spare = 0;
    if (c.backfill) {
      spare = Replaced();
      BACK_FILLINGAction(pg_);
    } else {
      Returning();
      RECOVERYINGAction(pg_);
    }
    ASSERT_EQ(world_.commands.size(), 1u);
    world_.Take();
    if (c.regenerated) pg_->pg_gen = 2;
    // Set after the command went out and before it ends, since the completion looks at the state
    // the PG has by then. A replaced back-fill that finds R_RCV, for example, queues nothing,
    // while one that finds R_BCF queues RE_BKFR.
    pg_->pg_fsm_table[kPGRecoverFSM] = uint8_t(c.state);
    world_.commands.Finish(0, c.is_discard, c.ret);
    pg_->pg_fsm_table[kPGRecoverFSM] = R_ACT;
    // One call took the bandwidth and one gave it back; a third would mean it was returned twice.
    EXPECT_EQ(world_.throttle.calls.size(), 2u);
    EXPECT_EQ(world_.throttle.Held(0), 0);
    EXPECT_EQ(world_.Take().external,
              c.dead_shard ? Events{ShardEvent(id(), spare, kEventRecoveryShard, RSE_DD)}
                           : Events{});
    EXPECT_EQ(world_.Delayed(), c.later < 0 ? Events{} : Events{Recover(c.later)});
  }
}

// The completion must return the charge without the PG, which is gone by then, and must queue no
// event for it, neither now nor later.
TEST_F(RepairStatesTest, ACompletionAfterThePoolWentOnlyGivesTheBandwidthBack) {
  Returning();
  RECOVERYINGAction(pg_);
  world_.Take();
  world_.pg().FreePGsMemoryByPoolId(pool_);
  world_.commands.Finish(0, false, 0);
  EXPECT_EQ(world_.throttle.calls.size(), 2u);
  EXPECT_TRUE(world_.Take().external.empty());
  EXPECT_TRUE(world_.Delayed().empty());
}

}  // namespace
}  // namespace dovex::orvo::testing
