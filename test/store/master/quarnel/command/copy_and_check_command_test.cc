// Recover, back-fill and migration commands (every qualifying shard at
// once, one report when the last has ended) and the fast checks (through
// one primary), through fake agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "command_world.h"
#include "log_test_support.h"
#include "orvo_log.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/pg_management/qn_event.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::ISS_DOWN;
using store::qn::ISS_UPED;
using store::qn::ISS_UPIG;
using store::qn::ISS_UPSL;
using store::qn::MSS_UPCMP;
using store::qn::MSS_UPMGR;
using store::qn::PGInfo;
using store::qn::RSS_UPRD;
using store::qn::RSS_UPRG;

class CopyAndCheckCommandTest : public ::testing::Test {
 protected:
  static std::vector<uint32_t> VdisksOf(const std::vector<AgentRequest>& requests) {
    std::vector<uint32_t> out;
    for (const AgentRequest& r : requests) out.push_back(r.vdisk);
    std::sort(out.begin(), out.end());
    return out;
  }

  CommandWorld world_;
};

TEST_F(CopyAndCheckCommandTest, RecoverSendsToEveryShardBehindAndReportsOnceAtTheEnd) {
  // 3 and 8 are behind; 5 is up but not sealed, so no source (a warning, no
  // stop); 11 is the sealed source.
  PGInfo& pg = world_.PGWithShards(0, {{0, 3, 0, ISS_UPIG},
                                       {0, 5, 1, ISS_UPED},
                                       {0, 8, 2, ISS_UPIG},
                                       {0, 11, 3, ISS_UPSL}});
  pg.init_set.at(3)->max_chunk_id = 40;
  // The first call (whichever vdisk) is still copying; the others finish.
  world_.agents.Script("DealRecoveryPG", pg.pg_id, {{0, 40, 70}, {0, 100, 90}, {0, 100, 95}});
  Reports reports;
  world_.commands->RecoverPG(world_.Copy(pg), reports.Callback());
  ASSERT_TRUE(world_.agents.WaitForRequests(2, CommandWorld::kWait, "DealRecoveryPG"));
  ASSERT_TRUE(world_.AwaitAnswered());
  auto sent = world_.agents.Requests("DealRecoveryPG");
  ASSERT_EQ(VdisksOf(sent), (std::vector<uint32_t>{3, 8}));
  for (const AgentRequest& r : sent) {
    EXPECT_EQ(r.dst_disk, r.vdisk);
    EXPECT_EQ(r.disks, (std::vector<uint32_t>{11}));
    EXPECT_EQ(r.max_bw, 2147483648u);
    EXPECT_EQ(r.first_chunk_id, r.vdisk == 3 ? 40u : 0u);
  }
  EXPECT_EQ(reports.size(), 0u);
  const uint32_t behind = sent[0].vdisk;

  // Only the one still running gets it again, from where it got to.
  world_.Traverse();
  ASSERT_TRUE(world_.agents.WaitForRequests(3, CommandWorld::kWait, "DealRecoveryPG"));
  ASSERT_TRUE(world_.AwaitAnswered());
  sent = world_.agents.Requests("DealRecoveryPG");
  EXPECT_EQ(sent[2].vdisk, behind);
  EXPECT_EQ(sent[2].first_chunk_id, 70u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.Get()[0].ret, 0);
  world_.Traverse();
  EXPECT_EQ(world_.Registered(), 0u);
  EXPECT_EQ(world_.agents.count("DealRecoveryPG"), 3u);
  EXPECT_EQ(reports.size(), 1u);
}

// A copy holds its bandwidth until its end is known: one still copying is
// asked again qn_pgcmd_timer_interval_msecs after its answer, not at the
// next traversal, and no more often than that however many answers come.
TEST_F(CopyAndCheckCommandTest, ACopyStillRunningIsAskedAgainAfterTheRedoInterval) {
  using namespace std::chrono_literals;
  PGInfo& pg = world_.PGWithShards(0, {{0, 3, 0, ISS_DOWN},
                                       {0, 5, 1, ISS_UPSL},
                                       {0, 8, 2, ISS_UPSL},
                                       {1, 11, 0, RSS_UPRG}});
  world_.agents.Script("DealRecoveryPG", pg.pg_id, std::vector<AgentReply>(30, AgentReply{0, 40}));
  Reports reports;
  world_.commands->BackfillPG(world_.Copy(pg), reports.Callback());
  ASSERT_TRUE(world_.agents.WaitForRequests(1, CommandWorld::kWait, "DealRecoveryPG"));
  ASSERT_TRUE(world_.AwaitAnswered());

  world_.timer.Advance(999ms);
  ASSERT_TRUE(world_.AwaitAnswered());
  EXPECT_EQ(world_.agents.count("DealRecoveryPG"), 1u);
  world_.timer.Advance(1ms);
  ASSERT_TRUE(world_.agents.WaitForRequests(2, CommandWorld::kWait, "DealRecoveryPG"));

  // 20 s more of "still copying": once a second, and at the two traversals.
  for (int second = 0; second < 20; ++second) {
    ASSERT_TRUE(world_.AwaitAnswered());
    world_.timer.Advance(1000ms);
  }
  ASSERT_TRUE(world_.AwaitAnswered());
  EXPECT_GE(world_.agents.count("DealRecoveryPG"), 22u);
  EXPECT_LE(world_.agents.count("DealRecoveryPG"), 24u);
  for (const AgentRequest& r : world_.agents.Requests("DealRecoveryPG")) EXPECT_EQ(r.task_id, 1u);
  EXPECT_EQ(reports.size(), 0u);
}

TEST_F(CopyAndCheckCommandTest, AFailedShardIsReportedOnceTheLastHasEnded) {
  PGInfo& pg = world_.PGWithShards(0, {{0, 3, 0, ISS_UPIG}, {0, 8, 1, ISS_UPIG}, {0, 5, 2, ISS_UPSL}});
  world_.agents.Script("DealRecoveryPG", pg.pg_id, {{5, 0, 0}, {0, 100, 10, 200}});
  Reports reports;
  world_.commands->RecoverPG(world_.Copy(pg), reports.Callback());
  ASSERT_TRUE(world_.Await([&] { return reports.size() == 1; }));
  EXPECT_FALSE(reports.Get()[0].is_discard);
  EXPECT_EQ(reports.Get()[0].ret, 2);
  ASSERT_TRUE(world_.AwaitAnswered());
  world_.Traverse();
  EXPECT_EQ(world_.Registered(), 0u);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(CopyAndCheckCommandTest, ASendFailingAtOnceDoesNotEndTheCommandEarly) {
  // Vdisk 99 has no agent: its send fails inside the first drive, while the
  // answer of 8 is still to come.
  PGInfo& pg = world_.PGWithShards(0, {{0, 8, 1, ISS_UPIG}, {0, 99, 0, ISS_UPIG}, {0, 5, 2, ISS_UPSL}});
  world_.agents.Script("DealRecoveryPG", pg.pg_id, {{0, 100, 10, 300}});
  Reports reports;
  world_.commands->RecoverPG(world_.Copy(pg), reports.Callback());
  ASSERT_TRUE(world_.agents.WaitForRequests(1, CommandWorld::kWait, "DealRecoveryPG"));
  EXPECT_EQ(world_.Registered(), 1u);
  // The layer's first command has id 1.
  EXPECT_TRUE(world_.OnCommandThread([](store::qn::PGCommand& c) { return c.IsCmdExist(1); }));
  EXPECT_FALSE(world_.OnCommandThread([](store::qn::PGCommand& c) { return c.IsCmdExist(2); }));
  EXPECT_EQ(reports.size(), 0u);
  ASSERT_TRUE(world_.Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 2);
  ASSERT_TRUE(world_.AwaitAnswered());
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(CopyAndCheckCommandTest, BackfillOntoAFullDiskMarksItsShardDead) {
  PGInfo& pg = world_.PGWithShards(0, {{0, 3, 0, ISS_DOWN},
                                       {0, 5, 1, ISS_UPSL},
                                       {0, 8, 2, ISS_UPSL},
                                       {1, 11, 0, RSS_UPRG}});
  world_.agents.Script("DealRecoveryPG", pg.pg_id, {{12107, 0, 0}});
  Reports reports;
  world_.commands->BackfillPG(world_.Copy(pg), reports.Callback());
  ASSERT_TRUE(world_.Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 6);
  const auto sent = world_.agents.Requests("DealRecoveryPG");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].vdisk, 11u);
  EXPECT_EQ(sent[0].disks, (std::vector<uint32_t>{5, 8}));
  EXPECT_EQ(sent[0].max_bw, 64u);  // qn_max_pg_bio_bw
  const std::vector<store::qn::QNEventType> events = world_.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], store::qn::QNEventType::ShardEvent(pg.pg_id, 11, store::qn::kRecoveryShardFSM,
                                                          store::qn::RSE_DD));
  ASSERT_TRUE(world_.Await([&] { return pg.backfill.result == 12107; }));
}

TEST_F(CopyAndCheckCommandTest, MigrationCopiesOntoTheShardsBeingFilledOnly) {
  PGInfo& pg = world_.PGWithShards(0, {{0, 3, 0, ISS_UPSL},
                                       {0, 5, 1, ISS_UPSL},
                                       {2, 10, 0, MSS_UPMGR},
                                       {2, 11, 1, MSS_UPCMP}});
  Reports reports;
  world_.commands->MigrationPG(world_.Copy(pg), reports.Callback());
  ASSERT_TRUE(world_.Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 0);
  const auto sent = world_.agents.Requests("DealRecoveryPG");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].vdisk, 10u);
  EXPECT_EQ(sent[0].disks, (std::vector<uint32_t>{3, 5}));
}

TEST_F(CopyAndCheckCommandTest, FastChecksGoToTheirPrimary) {
  struct Case {
    const char* kind;
    std::vector<std::tuple<uint32_t, uint32_t, uint8_t, int32_t>> shards;
    uint32_t primary;
    std::vector<uint32_t> disks;
    uint32_t r;  // the agent's answer
    int ret;     // the report
  };
  const Case cases[] = {
      // A migration shard takes over position 0: the check goes to 6.
      {"migration", {{0, 4, 0, ISS_UPED}, {0, 6, 1, ISS_UPED}, {2, 10, 0, MSS_UPMGR}}, 6,
       {4, 6}, 12138, 4},
      {"migration", {{0, 4, 0, ISS_UPED}, {0, 6, 1, ISS_UPED}, {2, 10, 0, MSS_UPCMP}}, 6,
       {10, 6}, 0, 0},
      // The recovered shard takes its position in the list.
      {"recover", {{0, 2, 0, ISS_DOWN}, {0, 5, 1, store::qn::ISS_UPCK}, {1, 11, 0, RSS_UPRD}}, 5,
       {11, 5}, 0, 0},
      {"recover", {{0, 2, 0, ISS_DOWN}, {0, 5, 1, ISS_UPIG}}, 0, {}, 0, 2},
  };
  uint32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " case " + std::to_string(index));
    PGInfo& pg = world_.PGWithShards(index++, c.shards);
    world_.agents.Script("DealPGFastCheckRequest", pg.pg_id, {{c.r, 100, 0}});
    const size_t before = world_.agents.count("DealPGFastCheckRequest");
    Reports reports;
    if (std::string(c.kind) == "migration") {
      world_.commands->MigrationCheck(world_.Copy(pg), reports.Callback());
    } else {
      world_.commands->RecoverCheck(world_.Copy(pg), reports.Callback());
    }
    ASSERT_TRUE(world_.Await([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports.Get()[0].ret, c.ret);
    const auto sent = world_.agents.Requests("DealPGFastCheckRequest");
    ASSERT_EQ(sent.size(), before + (c.primary == 0 ? 0 : 1));
    if (c.primary != 0) {
      EXPECT_EQ(sent.back().vdisk, c.primary);
      EXPECT_EQ(sent.back().disks, c.disks);
    }
    world_.Traverse();
    EXPECT_EQ(world_.Registered(), 0u);
    EXPECT_EQ(reports.size(), 1u);
  }
}

// An agent answers "inconsistent chunk" for as long as the chunk stays so,
// at every retry of the check: the warning is written at most a burst per
// window.
TEST_F(CopyAndCheckCommandTest, AnInconsistentChunkIsWarnedOfAtMostABurstPerWindow) {
  const size_t burst = static_cast<size_t>(store::qn::kPeerLineBurst);
  const size_t checks = 3 * burst;
  PGInfo& pg = world_.PGWithShards(
      0, {{0, 2, 0, ISS_DOWN}, {0, 5, 1, store::qn::ISS_UPCK}, {1, 11, 0, RSS_UPRD}});
  world_.agents.Script("DealPGFastCheckRequest", pg.pg_id,
                       std::vector<AgentReply>(checks, AgentReply{12138, 100, 0}));
  LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  Reports reports;
  for (size_t i = 0; i < checks; ++i) {
    world_.commands->RecoverCheck(world_.Copy(pg), reports.Callback());
    ASSERT_TRUE(world_.Await([&] { return reports.size() == i + 1; }));
    EXPECT_EQ(reports.Get()[i].ret, 4);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  size_t warnings = 0;
  for (const CapturedRecord& record : capture.Records()) {
    warnings += record.severity == int(logger::warning) &&
                record.message.find("handle send check pg to vdisk(5)") != std::string::npos;
  }
  // A burst for every window the test reached, however slow the machine.
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, burst * size_t(seconds / store::qn::kPeerLineWindowSecs + 2));
}

}  // namespace
}  // namespace dovex::orvo::testing
