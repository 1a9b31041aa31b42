// Scrub and repair commands through fake agents: sent at every traversal
// that finds no call of the command out, with the task's parameters, a scrub
// resuming where the agent got to, the end told to the scrub machine
// (SE_TCMP, SE_TFAI), and answers counted only for the PG's running task.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_world.h"
#include "log_test_support.h"
#include "store/master/quarnel/pg_management/qn_event.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::ISS_UPED;
using store::qn::PGInfo;
using store::qn::QNEventType;

class ScrubCommandTest : public ::testing::Test {
 protected:
  // Creates pool 1's scrub (or repair) task over `pg`.
  void AddTask(uint32_t pg, bool deep, bool repair_only) {
    int result = -1;
    world_.scrubs->AddScrubTaskAsync(1, {pg}, deep, repair_only,
                                     [&result](int r) { result = r; });
    ASSERT_TRUE(world_.Await([&] { return result != -1; }));
    ASSERT_EQ(result, 0);
    world_.TakeEvents();
  }
  std::optional<store::qn::ScrubCmdCtx> Ctx(uint32_t pg) {
    return world_.OnCommandThread([pg](store::qn::PGCommand& c) { return c.ScrubCtxOf(pg); });
  }
  // One traversal, then its scrub kick: the PG read on the update thread,
  // the send on the command thread.
  void TraverseAndKick() {
    world_.Traverse();
    world_.OnCommandThread([](store::qn::PGCommand&) { return 0; });  // the pass has run
    world_.update_thread().RunPending();
    world_.OnCommandThread([](store::qn::PGCommand&) { return 0; });  // the kicks have run
  }
  static QNEventType Scrub(uint32_t pg, int32_t event) {
    return QNEventType::PGEvent(pg, store::qn::kEventScrubPG, event);
  }

  CommandWorld world_;
};

TEST_F(ScrubCommandTest, AScrubResumesWhereTheAgentGotToUntilItIsDone) {
  const PGInfo& pg = *world_.pg().GetPGInfoByPGId(store::qn::MakePGId(1, 0));
  AddTask(pg.pg_id, /*deep=*/true, false);
  world_.agents.Script("DealScrubPG", pg.pg_id, {{0, 40, 500}, {0, 100, 900}});
  world_.commands->SubmitScrubPG(pg.pg_id);
  ASSERT_TRUE(Ctx(pg.pg_id).has_value());
  EXPECT_EQ(Ctx(pg.pg_id)->cmd_type, store::qn::kScrubCmdDeepScrub);

  TraverseAndKick();
  ASSERT_TRUE(world_.agents.WaitForRequests(1, CommandWorld::kWait, "DealScrubPG"));
  ASSERT_TRUE(world_.Await([&] { return Ctx(pg.pg_id)->last_chunk_id == 500; }));
  std::vector<uint32_t> init;
  for (const auto& entry : pg.init_set) init.push_back(entry.first);
  auto sent = world_.agents.Requests("DealScrubPG");
  EXPECT_EQ(sent[0].vdisk, init.front());
  EXPECT_EQ(sent[0].task_id, Ctx(pg.pg_id)->task_id);
  EXPECT_EQ(sent[0].first_chunk_id, 0u);
  EXPECT_TRUE(sent[0].is_deep);
  EXPECT_EQ(sent[0].max_bw, 64u);  // qn_scrub_max_deepscrub_bw_mb
  EXPECT_EQ(sent[0].vdisk_session, 0u);
  EXPECT_EQ(sent[0].disks, init);
  EXPECT_TRUE(world_.TakeEvents().empty());  // still scrubbing

  TraverseAndKick();
  ASSERT_TRUE(world_.Await([&] { return Ctx(pg.pg_id)->stop; }));
  sent = world_.agents.Requests("DealScrubPG");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].task_id, sent[0].task_id);
  EXPECT_EQ(sent[1].first_chunk_id, 500u);
  EXPECT_EQ(world_.TakeEvents(), std::vector<QNEventType>{Scrub(pg.pg_id, store::qn::SE_TCMP)});

  // An ended command is sent no more.
  TraverseAndKick();
  EXPECT_EQ(world_.agents.count("DealScrubPG"), 2u);
  EXPECT_TRUE(world_.TakeEvents().empty());
}

// A slow agent holds the call over several traversals: no second call of the
// task goes out meanwhile (a late answer would otherwise move the resume
// point back or end a scrub that a newer send is still driving), and the
// next traversal after the answer resumes where the agent got to.
TEST_F(ScrubCommandTest, AScrubOrRepairWithACallOutIsNotSentAgain) {
  AddTask(store::qn::MakePGId(1, 0), false, false);
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "scrub");
    const std::string method = repair ? "DealRepairChunk" : "DealScrubPG";
    const uint32_t pg = store::qn::MakePGId(1, repair ? 1 : 0);
    if (repair) {
      store::qn::ScrubScheduler::ResultSet results;
      store::QNChunkScrubResult result;
      result.chunk_id = 7;
      result.pg_id = pg;
      result.result_flags = 1;
      results.insert(result);
      world_.scrubs->ScrubResultUpdate(results);
    }
    AgentReply held{0, 40, 500};
    held.silent = true;
    world_.agents.Script(method, pg, {held, {0, 100, 900}});
    if (repair) {
      world_.commands->SubmitRepairPGChunks(pg);
    } else {
      world_.commands->SubmitScrubPG(pg);
    }
    TraverseAndKick();
    ASSERT_TRUE(world_.agents.WaitForRequests(1, CommandWorld::kWait, method));
    TraverseAndKick();
    TraverseAndKick();
    world_.agents.Release();
    ASSERT_TRUE(world_.Await([&] { return Ctx(pg)->last_chunk_id == 500; }));
    EXPECT_FALSE(Ctx(pg)->stop);
    EXPECT_TRUE(world_.TakeEvents().empty());

    TraverseAndKick();
    ASSERT_TRUE(world_.Await([&] { return Ctx(pg)->stop; }));
    const auto sent = world_.agents.Requests(method);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].task_id, sent[0].task_id);
    if (!repair) {
      EXPECT_EQ(sent[1].first_chunk_id, 500u);
    }
    EXPECT_EQ(world_.TakeEvents(), std::vector<QNEventType>{Scrub(pg, store::qn::SE_TCMP)});
  }
}

TEST_F(ScrubCommandTest, AnAgentErrorFailsTheScrub) {
  const uint32_t pg = store::qn::MakePGId(1, 0);
  AddTask(pg, false, false);
  world_.agents.Script("DealScrubPG", pg, {{5, 100, 0}});
  world_.commands->SubmitScrubPG(pg);
  TraverseAndKick();
  ASSERT_TRUE(world_.Await([&] { return Ctx(pg)->stop; }));
  EXPECT_FALSE(world_.agents.Requests("DealScrubPG")[0].is_deep);
  EXPECT_EQ(world_.TakeEvents(), std::vector<QNEventType>{Scrub(pg, store::qn::SE_TFAI)});
}

TEST_F(ScrubCommandTest, ALateAnswerOfAnOlderTaskChangesNothing) {
  LogCapture logs;
  const uint32_t pg = store::qn::MakePGId(1, 0);
  AddTask(pg, false, false);
  // The first task's "done" is held until the PG's scrub started again.
  AgentReply held_done{0, 100, 900};
  held_done.silent = true;
  world_.agents.Script("DealScrubPG", pg, {held_done, {0, 40, 100}});
  world_.commands->SubmitScrubPG(pg);
  TraverseAndKick();
  ASSERT_TRUE(world_.agents.WaitForRequests(1, CommandWorld::kWait, "DealScrubPG"));
  const uint64_t first_task = Ctx(pg)->task_id;
  world_.commands->SubmitScrubPG(pg);
  ASSERT_NE(Ctx(pg)->task_id, first_task);
  world_.agents.Release();
  ASSERT_TRUE(world_.Await([&] {
    for (const CapturedRecord& record : logs.Records()) {
      if (record.message.find("ignored: the task is not running.") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_FALSE(Ctx(pg)->stop);
  EXPECT_EQ(Ctx(pg)->last_chunk_id, 0u);
  EXPECT_TRUE(world_.TakeEvents().empty());
  TraverseAndKick();
  ASSERT_TRUE(world_.Await([&] { return Ctx(pg)->last_chunk_id == 100; }));
  EXPECT_EQ(world_.agents.Requests("DealScrubPG")[1].task_id, Ctx(pg)->task_id);
}

TEST_F(ScrubCommandTest, ARepairNamesThePGsStoredFaultyChunks) {
  const uint32_t pg = store::qn::MakePGId(1, 0);
  const uint32_t clean_pg = store::qn::MakePGId(1, 1);
  store::qn::ScrubScheduler::ResultSet results;
  for (uint64_t chunk : {uint64_t{31}, uint64_t{12}}) {
    store::QNChunkScrubResult result;
    result.chunk_id = chunk;
    result.pg_id = pg;
    result.result_flags = 1;
    results.insert(result);
  }
  world_.scrubs->ScrubResultUpdate(results);
  AddTask(pg, false, /*repair_only=*/true);
  world_.commands->SubmitRepairPGChunks(pg);
  world_.commands->SubmitRepairPGChunks(clean_pg);
  TraverseAndKick();
  ASSERT_TRUE(world_.Await([&] { return Ctx(pg)->stop && Ctx(clean_pg)->stop; }));
  const auto sent = world_.agents.Requests("DealRepairChunk");
  ASSERT_EQ(sent.size(), 1u);  // the PG without faulty chunks is done at once
  EXPECT_EQ(sent[0].pg_id, pg);
  EXPECT_EQ(sent[0].chunks, (std::vector<uint64_t>{12, 31}));
  EXPECT_EQ(sent[0].max_bw, 0u);
  std::vector<QNEventType> events = world_.TakeEvents();
  std::sort(events.begin(), events.end(),
            [](const QNEventType& a, const QNEventType& b) { return a.pg_id < b.pg_id; });
  EXPECT_EQ(events, (std::vector<QNEventType>{Scrub(pg, store::qn::SE_TCMP),
                                              Scrub(clean_pg, store::qn::SE_TCMP)}));
}

TEST_F(ScrubCommandTest, APGNotWholeIsCancelledAndAPoolWithoutTaskGetsNoCommand) {
  const uint32_t pg = store::qn::MakePGId(1, 0);
  AddTask(pg, false, false);
  world_.PGWithShards(0, {{0, 1, 0, ISS_UPED}, {0, 5, 1, ISS_UPED}, {1, 12, 0, store::qn::RSS_UPRG}});
  world_.commands->SubmitScrubPG(pg);
  TraverseAndKick();
  ASSERT_TRUE(world_.Await([&] { return Ctx(pg)->stop; }));
  EXPECT_EQ(world_.agents.count("DealScrubPG"), 0u);
  EXPECT_EQ(world_.TakeEvents(), std::vector<QNEventType>{Scrub(pg, store::qn::SE_TFAI)});

  // Pool 2 has no task: the PG's scrub request leaves it without a context.
  world_.commands->SubmitScrubPG(store::qn::MakePGId(2, 0));
  EXPECT_FALSE(Ctx(store::qn::MakePGId(2, 0)).has_value());
}

}  // namespace
}  // namespace dovex::orvo::testing
