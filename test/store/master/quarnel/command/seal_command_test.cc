// The seal family through fake agents: the primary each kind chooses, what
// it sends, re-sends at the traversal while the agent is still sealing, the
// one report, the PG's marks and record, and replacement by a newer command.
#include <gtest/gtest.h>

#include "command_world.h"
#include "store/master/common/master_conf.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::ISS_DOWN;
using store::qn::ISS_UPED;
using store::qn::ISS_UPIG;
using store::qn::ISS_UPSL;
using store::qn::PGInfo;

class SealCommandTest : public ::testing::Test {
 protected:
  CommandWorld world_;
};

TEST_F(SealCommandTest, PrimaryIsSealedUntilDoneAndTheMarksRise) {
  PGInfo& pg = world_.PGWithShards(0, {{0, 7, 0, ISS_DOWN}, {0, 9, 1, ISS_UPSL}, {0, 12, 2, ISS_UPED}});
  pg.max_sealed_chunk = 300;
  world_.agents.Script("DealSealPG", pg.pg_id, {{0, 40, 500}, {0, 100, 900}});
  Reports reports;
  world_.commands->SealPG(world_.Copy(pg), reports.Callback());

  ASSERT_TRUE(world_.agents.WaitForRequests(1, CommandWorld::kWait, "DealSealPG"));
  ASSERT_TRUE(world_.AwaitAnswered());
  const uint64_t map_version = world_.maps.GetCDMapVerByPoolId(1);
  auto sent = world_.agents.Requests("DealSealPG");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].vdisk, 9u);
  EXPECT_EQ(sent[0].pg_id, pg.pg_id);
  EXPECT_EQ(sent[0].task_id, 1u);  // the layer's first command
  EXPECT_EQ(sent[0].max_bw, 2147483648u);
  EXPECT_EQ(sent[0].first_chunk_id, 300u);
  EXPECT_EQ(sent[0].cdmap_ver, map_version);
  EXPECT_EQ(sent[0].disks, (std::vector<uint32_t>{9, 12}));
  EXPECT_EQ(reports.size(), 0u);  // still sealing

  // The traversal sends again, from where the agent got to.
  world_.Traverse();
  ASSERT_TRUE(world_.agents.WaitForRequests(2, CommandWorld::kWait, "DealSealPG"));
  ASSERT_TRUE(world_.AwaitAnswered());
  sent = world_.agents.Requests("DealSealPG");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].vdisk, 9u);
  EXPECT_EQ(sent[1].task_id, 1u);
  EXPECT_EQ(sent[1].first_chunk_id, 500u);

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports.Get()[0].is_discard);
  EXPECT_EQ(reports.Get()[0].ret, 0);
  // The PG's sealed mark, the up shard's and the primary's chunk marks.
  ASSERT_TRUE(world_.Await([&] { return pg.max_sealed_chunk == 900; }));
  EXPECT_EQ(pg.init_set.at(12)->max_chunk_id, 900u);
  EXPECT_EQ(pg.init_set.at(9)->max_chunk_id, 900u);
  EXPECT_EQ(pg.init_set.at(7)->max_chunk_id, 0u);
  ASSERT_TRUE(world_.Await([&] { return pg.r_seal.complete_percent == 100; }));
  EXPECT_EQ(pg.r_seal.task_id, 1u);
  EXPECT_EQ(pg.r_seal.src_vdisk_id, 9u);
  EXPECT_EQ(pg.r_seal.result, 0);
  EXPECT_EQ(pg.r_seal.cdmap_version, map_version);
  EXPECT_EQ(pg.r_seal.vdisk_set, (std::vector<uint32_t>{9, 12}));

  // The next traversal sends nothing and removes the ended command.
  world_.Traverse();
  EXPECT_EQ(world_.Registered(), 0u);
  EXPECT_EQ(world_.agents.count("DealSealPG"), 2u);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(SealCommandTest, EachKindChoosesItsPrimary) {
  struct Case {
    const char* kind;
    std::vector<int32_t> states;  // of init vdisks 7, 9, 12 at positions 0, 1, 2
    uint32_t primary;             // 0: none
  };
  const Case cases[] = {
      {"seal", {ISS_DOWN, ISS_UPSL, ISS_UPED}, 9},
      {"seal", {ISS_DOWN, ISS_UPIG, ISS_UPED}, 12},
      {"force seal", {ISS_DOWN, ISS_UPIG, ISS_UPED}, 9},
      {"migration seal", {ISS_UPED, ISS_UPED, ISS_UPED}, 7},
      {"seal", {ISS_DOWN, ISS_UPIG, ISS_DOWN}, 0},
  };
  uint32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " case " + std::to_string(index));
    PGInfo& pg = world_.PGWithShards(index++, {{0, 7, 0, c.states[0]},
                                               {0, 9, 1, c.states[1]},
                                               {0, 12, 2, c.states[2]}});
    const size_t before = world_.agents.count("DealSealPG");
    Reports reports;
    const std::string kind = c.kind;
    if (kind == "seal") world_.commands->SealPG(world_.Copy(pg), reports.Callback());
    if (kind == "force seal") world_.commands->ForceSealPG(world_.Copy(pg), reports.Callback());
    if (kind == "migration seal") {
      world_.commands->MigrationSealPG(world_.Copy(pg), reports.Callback());
    }
    // Every command reports once: done, or failed for want of a primary.
    ASSERT_TRUE(world_.Await([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports.Get()[0].ret, c.primary == 0 ? 2 : 0);
    const auto sent = world_.agents.Requests("DealSealPG");
    ASSERT_EQ(sent.size(), before + (c.primary == 0 ? 0 : 1));
    if (c.primary != 0) {
      EXPECT_EQ(sent.back().vdisk, c.primary);
    }
    world_.Traverse();
    EXPECT_EQ(world_.Registered(), 0u);
    EXPECT_EQ(reports.size(), 1u);
  }
}

TEST_F(SealCommandTest, AFailedPrimaryIsNotTriedAgain) {
  PGInfo& pg = world_.PGWithShards(0, {{0, 7, 0, ISS_UPED}, {0, 9, 1, ISS_UPED}});
  world_.agents.Script("DealSealPG", pg.pg_id, {{5, 100, 0}});
  Reports reports;
  world_.commands->SealPG(world_.Copy(pg), reports.Callback());
  ASSERT_TRUE(world_.Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 2);
  ASSERT_TRUE(world_.Await([&] { return pg.r_seal.result == 5; }));
  world_.Traverse();
  EXPECT_EQ(world_.Registered(), 0u);
  EXPECT_EQ(world_.agents.count("DealSealPG"), 1u);
}

TEST_F(SealCommandTest, AnUnknownPrimaryFailsAtOnce) {
  // Vdisk 99 is in no topology: no agent address, nothing sent.
  PGInfo& pg = world_.PGWithShards(0, {{0, 7, 1, ISS_DOWN}, {0, 99, 0, ISS_UPED}});
  Reports reports;
  world_.commands->SealPG(world_.Copy(pg), reports.Callback());
  ASSERT_TRUE(world_.Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 2);
  EXPECT_EQ(world_.Registered(), 0u);
  ASSERT_TRUE(world_.Await([&] { return pg.r_seal.src_vdisk_id == 99; }));
  EXPECT_EQ(pg.r_seal.result, store::qn::kRecordNoChannel);
  EXPECT_EQ(world_.agents.count("DealSealPG"), 0u);
}

TEST_F(SealCommandTest, ANewerCommandReplacesAnUnfinishedOne) {
  PGInfo& pg = world_.PGWithShards(0, {{0, 7, 0, ISS_UPED}, {0, 9, 1, ISS_UPED}});
  // The first seal's answer comes late, after the second seal has begun.
  world_.agents.Script("DealSealPG", pg.pg_id, {{0, 100, 700, 300}, {0, 40, 800}});
  Reports first;
  Reports second;
  world_.commands->SealPG(world_.Copy(pg), first.Callback());
  ASSERT_TRUE(world_.agents.WaitForRequests(1, CommandWorld::kWait, "DealSealPG"));
  world_.commands->SealPG(world_.Copy(pg), second.Callback());
  ASSERT_TRUE(world_.Await([&] { return first.size() == 1; }));
  EXPECT_TRUE(first.Get()[0].is_discard);
  EXPECT_EQ(first.Get()[0].ret, 3);
  ASSERT_TRUE(world_.AwaitAnswered());
  // The late "done" of the first command is not the second one's.
  EXPECT_EQ(second.size(), 0u);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(world_.Registered(), 1u);
  EXPECT_EQ(world_.agents.Requests("DealSealPG")[1].task_id, 2u);
}

// A traversal period of 0 would re-arm the traversal at once, for ever; the
// period taken is at least 100 ms, and a still-running seal is sent again
// then.
TEST(CommandTraversalPeriodTest, APeriodOfZeroTakesTheFloor) {
  SetOptionUnchecked(&common::Configs::qn_pgfsm_timer_interval_msecs, 0l);
  CommandWorld world;
  SetOption("qn_pgfsm_timer_interval_msecs", "10000");
  PGInfo& pg = world.PGWithShards(0, {{0, 7, 0, ISS_UPED}, {0, 9, 1, ISS_UPED}});
  world.agents.Script("DealSealPG", pg.pg_id, {{0, 40, 500}, {0, 100, 900}});
  Reports reports;
  world.commands->SealPG(world.Copy(pg), reports.Callback());
  ASSERT_TRUE(world.agents.WaitForRequests(1, CommandWorld::kWait, "DealSealPG"));
  ASSERT_TRUE(world.AwaitAnswered());
  world.timer.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(world.agents.WaitForRequests(2, CommandWorld::kWait, "DealSealPG"));
  ASSERT_TRUE(world.Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 0);
}

}  // namespace
}  // namespace dovex::orvo::testing
