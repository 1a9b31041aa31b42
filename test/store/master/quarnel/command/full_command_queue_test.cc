// The command thread's own work against a long queue: an agent's answer that
// reaches the command thread while more tasks wait than outside work could
// queue is taken, never dropped, so the command is driven to its end and no
// call stays out.
#include <gtest/gtest.h>


#include "command_world.h"
#include "sync_test_support.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::ISS_UPED;
using store::qn::PGInfo;
using store::qn::QuarnelUpdate;

TEST(FullCommandQueueTest, AnAgentAnswerReachingAFullQueueIsHandledOnceThereIsRoom) {
  CommandWorld world;
  PGInfo& pg = world.PGWithShards(0, {{0, 7, 0, ISS_UPED}, {0, 9, 1, ISS_UPED}});
  const AgentReply held{0, 100, 0, 0, /*silent=*/true};
  world.agents.Script("DealSealPG", pg.pg_id, {held});
  Reports reports;
  world.commands->SealPG(world.Copy(pg), reports.Callback());
  ASSERT_TRUE(world.agents.WaitForRequests(1, CommandWorld::kWait, "DealSealPG"));

  // The command thread is held and its queue filled past the outside bound;
  // then the primary's agent answers.
  Latch holding;
  Latch release;
  ASSERT_TRUE(world.commands->Post([&] {
    holding.Set();
    release.Wait();
  }));
  ASSERT_TRUE(holding.Wait());
  for (size_t i = 0; i <= QuarnelUpdate::kDefaultQueueBound; ++i) {
    ASSERT_TRUE(world.commands->Post([] {}));
  }
  world.agents.Release();
  release.Set();

  ASSERT_TRUE(world.Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 0);
  EXPECT_TRUE(world.AwaitAnswered());
}

}  // namespace
}  // namespace dovex::orvo::testing
