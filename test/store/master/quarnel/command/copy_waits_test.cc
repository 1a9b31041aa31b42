// Data copies waiting to be tried again, through the real PG command layer
// and recovery bandwidth account, with fake agents on loopback: a charge
// given back lets the oldest PG refused bandwidth that fits copy at once
// rather than at its delayed retry; the retry still comes when nothing is
// given back, and no longer once the PG has asked again (after a refusal or
// a failed copy); every charge comes back once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "command_world.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/pg_management/recovery_throttle.h"
#include "store/master/quarnel/throttle/cluster_throttle.h"

namespace dovex::orvo::testing {
namespace {

using namespace std::chrono_literals;
using store::qn::BandwidthRoom;
using store::qn::ClusterThrottleState;
using store::qn::PGInfo;

constexpr auto kRetry = 60000ms;  // qn_gen_pg_event_ms

// The master's account, with what it holds counted without its floor at 0,
// so that a charge given back twice shows.
class CountedAccount : public store::qn::RecoveryThrottle {
 public:
  explicit CountedAccount(std::shared_ptr<store::qn::Topology> topology)
      : account_(std::move(topology)) {}
  bool ThrottleApply(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst,
                     uint64_t bw) override {
    const bool ok = account_.ThrottleApply(src, dst, bw);
    ++(ok ? admitted : refused);
    if (ok) held += int64_t(bw);
    return ok;
  }
  void ThrottleReturn(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst,
                      uint64_t bw) override {
    account_.ThrottleReturn(src, dst, bw);
    ++returned;
    held -= int64_t(bw);
  }
  bool Room(BandwidthRoom* room) override { return account_.Room(room); }

  int admitted = 0;
  int refused = 0;
  int returned = 0;
  int64_t held = 0;

 private:
  ClusterThrottleState account_;
};

class CopyWaitsTest : public ::testing::Test {
 protected:
  CopyWaitsTest() {
    SetOption("cluster_recovery_throttle_bw", "64");  // one back-fill at a time
    // A copy still running is asked again at the traversals only: it lasts
    // a traversal (10 s) per "still copying" answer scripted.
    SetOption("qn_pgcmd_timer_interval_msecs", "600000");
    store::qn::InstallRecoverPGActions();
    world_.pg().SetCommandLayer(world_.commands.get());
    world_.pg().SetRecoveryThrottle(&account_);
  }
  ~CopyWaitsTest() override {
    world_.pg().SetRecoveryThrottle(nullptr);
    world_.pg().SetCommandLayer(nullptr);
    for (uint32_t s = 0; s < store::qn::kPGRStateCnt; ++s) {
      store::qn::PGStateActions(store::qn::kPGRecoverFSM)[s] = nullptr;
    }
    SetOption("cluster_recovery_throttle_bw", "4096");
    SetOption("qn_pgcmd_timer_interval_msecs", "1000");
  }

  // PG `index` of pool 1 back-filling a new shard on `spare` in place of its
  // dead init shard on `dead`, from the sealed `a` and `b`; its agents
  // answer the back-fill "still copying" `running` times (each a traversal
  // apart), then done.
  PGInfo& Backfilling(uint32_t index, uint32_t dead, uint32_t a, uint32_t b, uint32_t spare,
                      size_t running) {
    PGInfo& pg = world_.PGWithShards(index, {{0, dead, 0, store::qn::ISS_DEAD},
                                             {0, a, 1, store::qn::ISS_UPSL},
                                             {0, b, 2, store::qn::ISS_UPSL},
                                             {1, spare, 0, store::qn::RSS_UPRG}});
    pg.pg_fsm_table[store::qn::kPGRecoverFSM] = store::qn::R_BCF;
    world_.agents.Script("DealRecoveryPG", pg.pg_id,
                         std::vector<AgentReply>(running, AgentReply{0, 40}));
    return pg;
  }
  // PG 0 back-fills with the one charge the cluster takes, its agents
  // answering "still copying" `first_running` times; PG 1, back-filling
  // too (`second_running`), is refused and returned. refused_at_ is then.
  PGInfo& OneCopiesOneWaits(size_t first_running, size_t second_running) {
    PGInfo& first = Backfilling(0, 1, 4, 7, 10, first_running);
    PGInfo& second = Backfilling(1, 2, 5, 8, 11, second_running);
    store::qn::BACK_FILLINGAction(&first);
    store::qn::BACK_FILLINGAction(&second);
    EXPECT_EQ(account_.refused, 1);
    refused_at_ = world_.timer.Now();
    return second;
  }
  // The task ids of the back-fills the PG's agents received, each once.
  std::set<uint64_t> Backfills(const PGInfo& pg) {
    std::set<uint64_t> ids;
    for (const AgentRequest& r : world_.agents.Requests("DealRecoveryPG")) {
      if (r.pg_id == pg.pg_id) ids.insert(r.task_id);
    }
    return ids;
  }
  // Moves the manual clock on by `step` until `done` holds, after each step
  // pumping the update thread until every agent call is answered; false
  // when `limit` passes first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 10ms) {
    const auto end = world_.timer.Now() + limit;
    EXPECT_TRUE(world_.AwaitAnswered());
    while (!done()) {
      if (world_.timer.Now() >= end) return false;
      world_.timer.Advance(step);
      EXPECT_TRUE(world_.AwaitAnswered());
    }
    return true;
  }
  // Moves the clock on by `span`, as RunUntil.
  void Run(std::chrono::milliseconds span, std::chrono::milliseconds step = 1000ms) {
    EXPECT_TRUE(world_.AwaitAnswered());
    for (std::chrono::milliseconds gone{0}; gone < span; gone += step) {
      world_.timer.Advance(std::min(step, span - gone));
      EXPECT_TRUE(world_.AwaitAnswered());
    }
  }
  // The manual time since `then`.
  std::chrono::milliseconds Since(store::qn::QuarnelTimer::TimePoint then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(world_.timer.Now() - then);
  }
  // The PG copies, or has copied: one of its agents took a back-fill.
  std::function<bool()> Copying(const PGInfo& pg) {
    return [this, &pg] { return !Backfills(pg).empty(); };
  }
  // Runs on past the retry of the PG's wait that began at `since`, then
  // until every charge is back: its agents took `backfills` back-fills in
  // all (none started again by that retry), and the account admitted
  // `charges` charges and had each back once.
  void CopiesOnPastTheRetry(const PGInfo& pg, store::qn::QuarnelTimer::TimePoint since,
                            size_t backfills, int charges) {
    Run(kRetry + 5000ms - Since(since));
    EXPECT_EQ(Backfills(pg).size(), backfills);
    EXPECT_EQ(account_.admitted, charges);
    ASSERT_TRUE(RunUntil([&] { return account_.held == 0; }, 60000ms, 1000ms));
    EXPECT_EQ(account_.returned, charges);
    EXPECT_EQ(Backfills(pg).size(), backfills);
  }

  CommandWorld world_;
  CountedAccount account_{world_.topology.GetTopo()};
  store::qn::QuarnelTimer::TimePoint refused_at_;
};

TEST_F(CopyWaitsTest, AReturnLetsTheRefusedPGCopyWithoutWaitingForItsRetry) {
  PGInfo& b = OneCopiesOneWaits(1, 7);

  // The first copy ends at the next traversal; its return lets B in.
  ASSERT_TRUE(RunUntil(Copying(b), kRetry - 1000ms));
  EXPECT_LT(Since(refused_at_), kRetry);
  EXPECT_EQ(account_.refused, 1);

  // B copies on past the time of the retry it no longer waits for.
  CopiesOnPastTheRetry(b, refused_at_, 1, 2);
  EXPECT_EQ(account_.refused, 1);
}

TEST_F(CopyWaitsTest, AReturnWakesOnlyTheOldestWaiterThatFits) {
  PGInfo& a = Backfilling(0, 1, 4, 7, 10, 1);
  PGInfo& b = Backfilling(1, 2, 5, 8, 11, 1);
  PGInfo& c = Backfilling(2, 3, 6, 9, 12, 1);
  store::qn::BACK_FILLINGAction(&a);
  store::qn::BACK_FILLINGAction(&b);
  store::qn::BACK_FILLINGAction(&c);
  ASSERT_EQ(account_.refused, 2);

  // A's return has room for one: B, refused first, copies; C waits for B.
  ASSERT_TRUE(RunUntil(Copying(b), 30000ms));
  EXPECT_TRUE(Backfills(c).empty());
  EXPECT_EQ(account_.refused, 2);
  ASSERT_TRUE(RunUntil(Copying(c), 30000ms));
  EXPECT_EQ(account_.refused, 2);
  ASSERT_TRUE(RunUntil([&] { return account_.held == 0; }, 30000ms, 1000ms));
  EXPECT_EQ(account_.returned, 3);
}

TEST_F(CopyWaitsTest, WithoutAReturnTheRetryComesAfterItsDelay) {
  PGInfo& b = OneCopiesOneWaits(9, 0);

  Run(kRetry - 1000ms);
  EXPECT_EQ(account_.refused, 1);  // B still waits
  // The retry takes B back to decide again, and it asks once more.
  ASSERT_TRUE(RunUntil([&] { return account_.refused == 2; }, 2000ms));
  EXPECT_TRUE(Backfills(b).empty());
  EXPECT_EQ(account_.held, 64);
}

TEST_F(CopyWaitsTest, TheRetryOfAWokenPGQueuesNothingMore) {
  // B is refused 5 ms after a traversal; the first copy ends at the sixth
  // traversal after, 5 ms before B's retry.
  world_.timer.Advance(5ms);
  PGInfo& b = OneCopiesOneWaits(6, 0);
  const auto woken = [&] {
    size_t queued = 0;
    for (const store::qn::QNEventType& event : world_.queue().ExternalEvents()) {
      queued += event == store::qn::QNEventType::PGEvent(b.pg_id, store::qn::kEventRecoverPG,
                                                         store::qn::RE_BKFR);
    }
    return queued;
  };
  Run(kRetry - 5ms - 1ms);
  world_.timer.Advance(1ms);
  ASSERT_TRUE(world_.Await([&] { return woken() == 1; }));
  world_.timer.Advance(5ms);
  world_.update_thread().RunPending();
  EXPECT_EQ(woken(), 1u);
}

TEST_F(CopyWaitsTest, ARetryIsNotDueOnceThePGHasAskedAgain) {
  PGInfo& b = OneCopiesOneWaits(8, 8);

  // Room comes with a larger limit, not with a return; a vdisk of B coming
  // up sends it back to decide, and it asks again and copies.
  SetOption("cluster_recovery_throttle_bw", "4096");
  world_.queue().PoolPGExternEventNotify(b.pg_id, store::qn::kEventRecoverPG, store::qn::RE_UP);
  ASSERT_TRUE(RunUntil(Copying(b), 5000ms));

  // The retry of its refusal falls due while B copies: the copy goes on.
  CopiesOnPastTheRetry(b, refused_at_, 1, 2);
}

TEST_F(CopyWaitsTest, TheRetryOfAFailedCopyIsNotDueOnceThePGHasAskedAgain) {
  SetOption("cluster_recovery_throttle_bw", "4096");
  PGInfo& b = Backfilling(1, 2, 5, 8, 11, 0);
  std::vector<AgentReply> answers(8, AgentReply{0, 40});
  answers.insert(answers.begin(), AgentReply{2, 0});  // the first back-fill fails
  world_.agents.Script("DealRecoveryPG", b.pg_id, answers);
  store::qn::BACK_FILLINGAction(&b);
  ASSERT_TRUE(RunUntil([&] { return account_.returned == 1; }, 5000ms));
  const auto failed_at = world_.timer.Now();

  // Its new shard is dead now; a vdisk of B coming up sends it back to
  // decide: it places another and copies to it.
  ASSERT_TRUE(
      RunUntil([&] { return b.recovery_set.at(11)->shard_fsm == store::qn::RSS_DDRG; }, 5000ms));
  world_.queue().PoolPGExternEventNotify(b.pg_id, store::qn::kEventRecoverPG, store::qn::RE_UP);
  ASSERT_TRUE(RunUntil([&] { return Backfills(b).size() == 2; }, 5000ms));

  // The retry of the failed copy falls due while the new one runs: it goes
  // on.
  CopiesOnPastTheRetry(b, failed_at, 2, 2);
}

}  // namespace
}  // namespace dovex::orvo::testing
