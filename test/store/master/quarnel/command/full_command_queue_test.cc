// The command thread's own work against a full queue: an agent's answer that
// reaches the command thread while its queue holds its bound waits for room
// instead of being dropped, so the command is driven to its end and no call
// stays out.
#include <gtest/gtest.h>

#include <string>

#include "command_world.h"
#include "common/logger.h"
#include "log_test_support.h"
#include "sync_test_support.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::ISS_UPED;
using store::qn::PGInfo;
using store::qn::QuarnelUpdate;

TEST(FullCommandQueueTest, AnAgentAnswerReachingAFullQueueIsHandledOnceThereIsRoom) {
  Logger::SetCoreSeverityLvl(logger::info);
  LogCapture capture;
  CommandWorld world;
  PGInfo& pg = world.PGWithShards(0, {{0, 7, 0, ISS_UPED}, {0, 9, 1, ISS_UPED}});
  const AgentReply held{0, 100, 0, 0, /*silent=*/true};
  world.agents.Script("DealSealPG", pg.pg_id, {held});
  Reports reports;
  world.commands->SealPG(world.Copy(pg), reports.Callback());
  ASSERT_TRUE(world.agents.WaitForRequests(1, CommandWorld::kWait, "DealSealPG"));

  // The command thread is held and its queue filled to the bound; then the
  // primary's agent answers.
  Latch holding;
  Latch release;
  ASSERT_TRUE(world.commands->Post([&] {
    holding.Set();
    release.Wait();
  }));
  ASSERT_TRUE(holding.Wait());
  for (size_t i = 0; i < QuarnelUpdate::kDefaultQueueBound; ++i) {
    ASSERT_TRUE(world.commands->Post([] {}));
  }
  world.agents.Release();
  EXPECT_TRUE(PollUntil([&] {
    for (const CapturedRecord& record : capture.Records()) {
      if (record.message.find("pg command pool is full") != std::string::npos) return true;
    }
    return false;
  }));
  release.Set();

  ASSERT_TRUE(world.Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 0);
  EXPECT_TRUE(world.AwaitAnswered());
}

}  // namespace
}  // namespace dovex::orvo::testing
