// The active, degraded, sealing and sealed recovery states: what each action
// queues and sends for a PG's shard states, and what the completions of the
// recover check, the seal and the force seal queue for each outcome.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "machine_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using Events = std::vector<QNEventType>;

class RecoverSealStatesTest : public OnePGMachineTest {
 protected:
  QNEventType Recover(int32_t event) const { return PGEvent(id(), kEventRecoverPG, event); }
  QNEventType RW(int32_t event) const { return PGEvent(id(), kEventRWPG, event); }
  QNEventType Init(uint32_t vdisk, int32_t event) const {
    return ShardEvent(id(), vdisk, kEventInitShard, event);
  }
};

TEST_F(RecoverSealStatesTest, ActiveChecksOnlyWhatWaitsForACheck) {
  ACTIVEAction(pg_);
  EXPECT_EQ(world_.Take().internal, Events{RW(RWE_RC)});
  EXPECT_EQ(world_.commands.size(), 0u);

  // A recovery shard is checked even when no init shard waits for it.
  world_.AddShard(*pg_, kRecoveryShardFSM, world_.FreeVdisk(*pg_), 0, RSS_UPRD);
  ACTIVEAction(pg_);
  EXPECT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdRecoverCheck});
  EXPECT_TRUE(world_.Take().internal.empty());
}

TEST_F(RecoverSealStatesTest, RecoverCheckCompletionByOutcome) {
  world_.SetInit(*pg_, {ISS_UPCK, ISS_UPSL, ISS_UPCK});
  ACTIVEAction(pg_);
  ACTIVEAction(pg_);
  world_.Take();
  world_.commands.Finish(0, true, kPGCommandReplaced);
  EXPECT_TRUE(world_.Take().external.empty());
  // Success: the shards that wait for the check now, then the read-write
  // machine goes on.
  world_.SetInit(*pg_, {ISS_UPCK, ISS_UPSL, ISS_UPSL});
  world_.commands.Finish(1, false, 0);
  EXPECT_EQ(world_.Take().external, (Events{Init(v_[0], ISE_CS), RW(RWE_RC)}));
}

// Only the last check sent speaks for the PG: an earlier one that ends
// after it was sent (neither replaced nor answered in time) queues nothing,
// whether it passed or failed, and proves nothing.
TEST_F(RecoverSealStatesTest, OnlyTheLastCheckSentDecides) {
  const struct {
    const char* name;
    int ret;
  } earlier[] = {{"an earlier check passes", 0}, {"an earlier check fails", 2}};
  world_.SetInit(*pg_, {ISS_UPCK, ISS_UPSL, ISS_UPSL});
  for (const auto& c : earlier) {
    SCOPED_TRACE(c.name);
    world_.commands.Clear();
    ACTIVEAction(pg_);
    ACTIVEAction(pg_);
    world_.Take();
    world_.commands.Finish(0, false, c.ret);
    EXPECT_TRUE(world_.Take().external.empty());
    EXPECT_TRUE(world_.Delayed().empty());
    EXPECT_FALSE(pg_->recover_check_passed);

    world_.commands.Finish(1, false, 0);
    EXPECT_EQ(world_.Take().external, (Events{Init(v_[0], ISE_CS), RW(RWE_RC)}));
    EXPECT_TRUE(pg_->recover_check_passed);
  }
}

// A failed check is asked again after the retry delay (an agent that finds a
// chunk inconsistent answers so each time); one of an older generation at
// once, as it says nothing of the PG as it is.
TEST_F(RecoverSealStatesTest, FailedChecksAreRedoneLaterAndChecksOfAnOlderGenerationAtOnce) {
  struct Case {
    const char* name;
    int ret;
    bool regenerated;  // the PG's generation changed while the check ran
    Events now;
    Events later;
  } cases[] = {
      {"check failed", 2, false, {}, {Recover(RE_CKRD)}},
      {"inconsistent chunk", 4, false, {}, {Recover(RE_CKRD)}},
      {"check of an older generation", 0, true, {Recover(RE_CKRD)}, {}},
      {"failed on an older generation", 2, true, {Recover(RE_CKRD)}, {}},
  };
  world_.SetInit(*pg_, {ISS_UPCK, ISS_UPSL, ISS_UPCK});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.commands.Clear();
    pg_->pg_gen = 1;
    ACTIVEAction(pg_);
    ASSERT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdRecoverCheck});
    world_.Take();
    if (c.regenerated) pg_->pg_gen = 2;
    world_.commands.Finish(0, false, c.ret);
    EXPECT_EQ(world_.Take().external, c.now);
    EXPECT_EQ(world_.Delayed(), c.later);
  }
}

TEST_F(RecoverSealStatesTest, DegradedSealsOnceTheLostShardsSettled) {
  struct Case {
    std::vector<int32_t> init;
    Events internal;
  } cases[] = {
      {{ISS_UPSL, ISS_UPSL, ISS_DOWN}, {RW(RWE_RS)}},  // waits for up or dead
      {{ISS_UPSL, ISS_UPED, ISS_DEAD}, {RW(RWE_RS), Recover(RE_STAT)}},
      {{ISS_UPSL, ISS_UPSL, ISS_UPSL}, {RW(RWE_RS), Recover(RE_STAT)}},
      {{ISS_UPIG, ISS_DOWN, ISS_DWSL}, {RW(RWE_RS), Recover(RE_IVAL)}},  // none usable
      {{ISS_DOWN, ISS_UPED, ISS_DOWN}, {RW(RWE_RS)}},
      {{ISS_DOWN, ISS_UPED, ISS_UPCK}, {RW(RWE_RS), Recover(RE_STAT)}},
  };
  for (const Case& c : cases) {
    world_.SetInit(*pg_, c.init);
    DEGRADEAction(pg_);
    EXPECT_EQ(world_.Take().internal, c.internal) << ::testing::PrintToString(c.init);
  }
  EXPECT_EQ(world_.commands.size(), 0u);
}

TEST_F(RecoverSealStatesTest, SealingWaitsForReconstructionThenSealsOnZeroedChunkIds) {
  pg_->pg_fsm_table[kPGRecoverFSM] = R_SLG;
  pg_->pg_fsm_table[kPGRWFSM] = RW_R;
  pg_->max_sealed_chunk = 77;
  for (auto& entry : pg_->init_set) entry.second->max_chunk_id = 9;
  CHECK_SEALINGAction(pg_);
  EXPECT_EQ(world_.Take().internal, (Events{RW(RWE_WKG), Recover(RE_SELF)}));
  EXPECT_EQ(world_.commands.size(), 0u);

  pg_->pg_fsm_table[kPGRWFSM] = RW_C;
  CHECK_SEALINGAction(pg_);
  EXPECT_EQ(world_.Take().internal, Events{RW(RWE_WKG)});
  ASSERT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdSeal});
  const SafePGInfo sent = world_.commands.At(0).pg;
  EXPECT_EQ(sent.msc, 0u);
  for (const auto& entry : sent.init_set) EXPECT_EQ(entry.second.max_chunk_id, 0u);
  EXPECT_EQ(pg_->max_sealed_chunk, 0u);

  // Too few usable shards: uncertain, nothing asked of the read-write machine.
  world_.SetInit(*pg_, {ISS_DOWN, ISS_DEAD, ISS_UPIG});
  CHECK_SEALINGAction(pg_);
  EXPECT_EQ(world_.Take().internal, Events{Recover(RE_IVAL)});
}

TEST_F(RecoverSealStatesTest, SealAndForceSealCompletionsMarkTheShardsThatWereUp) {
  world_.SetInit(*pg_, {ISS_UPED, ISS_UPIG, ISS_UPSL});
  pg_->pg_fsm_table[kPGRWFSM] = RW_C;
  CHECK_SEALINGAction(pg_);  // request 0: seal
  world_.SetInit(*pg_, {ISS_UPED, ISS_UPIG, ISS_UPCK});
  pg_->pg_fsm_table[kPGRecoverFSM] = R_UCT;
  UNCERTAINAction(pg_);  // request 1: force seal (3 up, none sealed, 1 + 2 needed)
  ASSERT_EQ(world_.commands.Kinds(), (std::vector<PGCmdIdx>{kCmdSeal, kCmdForceSeal}));
  world_.Take();
  // Whatever the shards are now, the copies decide.
  world_.SetInit(*pg_, {ISS_DOWN, ISS_UPED, ISS_UPED});
  world_.commands.Finish(0, false, 0);
  EXPECT_EQ(world_.Take().external, (Events{Init(v_[0], ISE_SS), Recover(RE_SELS)}));
  world_.commands.Finish(1, false, 0);
  EXPECT_EQ(world_.Take().external,
            (Events{Init(v_[0], ISE_SS), Init(v_[1], ISE_SS), Recover(RE_FCSS)}));
}

// A replaced seal is retried only while the PG still waits for it in the
// state that sent it: another machine's command took its place, and nothing
// else would move the recovery on.
TEST_F(RecoverSealStatesTest, FailedSealsAreRetriedLaterAndReplacedOnesWhileTheirStateWaits) {
  struct Case {
    const char* name;
    bool force;
    bool is_discard;
    int ret;
    bool regenerated;  // the PG's generation changed while the seal ran
    Events now;
    Events later;
    int32_t state = R_ACT;  // the PG's recovery state when the end comes
  } cases[] = {
      {"seal failed", false, false, 2, false, {}, {Recover(RE_SELF)}},
      {"seal of an older generation", false, false, 0, true, {}, {Recover(RE_SELF)}},
      {"seal replaced once the PG moved on", false, true, 3, false, {}, {}},
      {"replaced although it succeeded", false, true, 0, false, {}, {}},
      {"seal replaced while sealing", false, true, 3, false, {}, {Recover(RE_SELF)}, R_SLG},
      {"seal replaced once uncertain", false, true, 3, false, {}, {}, R_UCT},
      {"force seal failed", true, false, 6, false, {}, {Recover(RE_FCSF)}},
      {"force seal of an older generation", true, false, 0, true, {}, {Recover(RE_FCSF)}},
      {"force seal replaced once the PG moved on", true, true, 3, false, {}, {}},
      {"force seal replaced while uncertain", true, true, 3, false, {}, {Recover(RE_FCSF)}, R_UCT},
      {"force seal replaced once sealed", true, true, 3, false, {}, {}, R_SLD},
  };
  pg_->pg_fsm_table[kPGRWFSM] = RW_C;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.commands.Clear();
    pg_->pg_gen = 1;
    if (c.force) {
      UNCERTAINAction(pg_);
    } else {
      CHECK_SEALINGAction(pg_);
    }
    ASSERT_EQ(world_.commands.size(), 1u);
    world_.Take();
    if (c.regenerated) pg_->pg_gen = 2;
    pg_->pg_fsm_table[kPGRecoverFSM] = uint8_t(c.state);
    world_.commands.Finish(0, c.is_discard, c.ret);
    EXPECT_EQ(world_.Take().external, c.now);
    EXPECT_EQ(world_.Delayed(), c.later);
  }
  pg_->pg_fsm_table[kPGRecoverFSM] = R_ACT;
}

TEST_F(RecoverSealStatesTest, ACompletionForAPGWhosePoolWentQueuesNothing) {
  pg_->pg_fsm_table[kPGRWFSM] = RW_C;
  CHECK_SEALINGAction(pg_);
  world_.Take();
  world_.pg().FreePGsMemoryByPoolId(pool_);
  LogCapture log;
  world_.commands.Finish(0, false, 0);
  EXPECT_TRUE(world_.Take().external.empty());
  bool said = false;
  for (const CapturedRecord& record : log.Records()) {
    said |= record.message.find(", pool is deleted.") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

TEST_F(RecoverSealStatesTest, WithoutACommandLayerASealFailsAndIsRetried) {
  world_.pg().SetCommandLayer(nullptr);
  pg_->pg_fsm_table[kPGRWFSM] = RW_C;
  CHECK_SEALINGAction(pg_);
  EXPECT_TRUE(world_.Take().external.empty());  // no RE_SELS
  EXPECT_EQ(world_.Delayed(), Events{Recover(RE_SELF)});
}

TEST_F(RecoverSealStatesTest, SealedDecidesWhereTheRecoveryGoes) {
  const uint32_t spare = world_.FreeVdisk(*pg_);
  struct Case {
    const char* name;
    int32_t rw;
    std::vector<int32_t> init;
    int32_t recovery;  // a recovery shard in this state at the position of the first init
                       // shard; -1: none
    Events internal;
  } cases[] = {
      {"all sealed", RW_C, {ISS_UPSL, ISS_UPCK, ISS_UPSL}, -1, {Recover(RE_ACTV)}},
      {"a recovered shard covers a dead one", RW_C, {ISS_DEAD, ISS_UPSL, ISS_UPSL}, RSS_UPRD,
       {Recover(RE_ACTV)}},
      {"a recovered shard covers a returning one", RW_C, {ISS_UPIG, ISS_UPSL, ISS_UPSL}, RSS_UPRD,
       {Recover(RE_ACTV)}},
      {"returning before dead", RW_C, {ISS_UPIG, ISS_DEAD, ISS_UPSL}, -1, {Recover(RE_RCVS)}},
      {"a dead position", RW_C, {ISS_DDSL, ISS_UPSL, ISS_UPSL}, -1, {Recover(RE_DSKR_NEEDED)}},
      {"a dead recovery shard", RW_C, {ISS_DOWN, ISS_DOWN, ISS_UPSL}, RSS_DDRG,
       {Recover(RE_DSKR_NEEDED)}},
      {"only down: wait", RW_C, {ISS_DOWN, ISS_DWSL, ISS_UPSL}, -1, {}},
      {"recovering shards count nowhere", RW_C, {ISS_DOWN, ISS_UPSL, ISS_UPSL}, RSS_UPRG, {}},
      {"too few usable", RW_C, {ISS_DEAD, ISS_DOWN, ISS_UPIG}, -1, {Recover(RE_IVAL)}},
      {"uncertain read-write first, never RE_IVAL", RW_U, {ISS_DEAD, ISS_DOWN, ISS_UPIG}, -1,
       {RW(RWE_RRS), Recover(RE_RCVS)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pg_->pg_fsm_table[kPGRecoverFSM] = R_SLD;
    pg_->pg_fsm_table[kPGRWFSM] = uint8_t(c.rw);
    world_.SetInit(*pg_, c.init);
    if (c.recovery >= 0) {
      world_.AddShard(*pg_, kRecoveryShardFSM, spare, pg_->init_set.at(v_[0])->shard_pos,
                      c.recovery);
    }
    CHECK_SEALEDAction(pg_);
    EXPECT_EQ(world_.Take().internal, c.internal);
    pg_->ShardDelete(kRecoveryShardFSM, spare);
  }
  // Every position covered, but the state takes no RE_ACTV: nothing.
  pg_->pg_fsm_table[kPGRecoverFSM] = R_WTD;
  pg_->pg_fsm_table[kPGRWFSM] = RW_C;
  world_.SetInit(*pg_, {ISS_UPSL, ISS_UPSL, ISS_UPSL});
  CHECK_SEALEDAction(pg_);
  EXPECT_TRUE(world_.Take().internal.empty());
}

}  // namespace
}  // namespace dovex::orvo::testing
