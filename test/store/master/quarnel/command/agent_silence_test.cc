// Agents that do not answer: a call gives up after the configured total
// time-out (a time-out is not retried), an agent nobody listens for fails
// after the configured retries, and either way the PG machine hears of the
// failure once. The channel options are read when a channel is built.
#include <gtest/gtest.h>

#include <chrono>

#include "command_world.h"
#include "rpc/errors.h"
#include "unreachable_address.h"

namespace dovex::orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using store::qn::ISS_UPED;
using store::qn::PGInfo;

class AgentSilenceTest : public ::testing::Test {
 protected:
  AgentSilenceTest() {
    SetOption("qn_pgcmd_timout_msecs", "300");
    SetOption("qn_pgcmd_timout_retry", "3");
    world_ = std::make_unique<CommandWorld>();
  }
  ~AgentSilenceTest() override {
    world_.reset();
    SetOption("qn_pgcmd_timout_msecs", "10000");
  }
  std::unique_ptr<CommandWorld> world_;
};

TEST_F(AgentSilenceTest, ASilentAgentTimesOutAndTheMachineIsToldOnce) {
  PGInfo& pg = world_->PGWithShards(0, {{0, 7, 0, ISS_UPED}, {0, 9, 1, ISS_UPED}});
  world_->agents.Script("DealSealPG", pg.pg_id, {{0, 100, 0, 0, /*silent=*/true}});
  Reports reports;
  const auto start = Clock::now();
  world_->commands->SealPG(world_->Copy(pg), reports.Callback());
  ASSERT_TRUE(world_->Await([&] { return reports.size() == 1; }));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(reports.Get()[0].ret, 2);
  EXPECT_EQ(world_->agents.count("DealSealPG"), 1u);  // a time-out is not retried
  ASSERT_TRUE(world_->Await([&] { return pg.r_seal.result == rpc::ERPCTIMEDOUT; }));

  world_->Traverse();
  EXPECT_EQ(world_->Registered(), 0u);
  world_->agents.Release();  // the answer that comes too late changes nothing
  world_->Traverse();
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(world_->agents.count("DealSealPG"), 1u);
}

TEST_F(AgentSilenceTest, AnAgentNobodyListensForFailsAfterItsRetries) {
  PGInfo& pg = world_->PGWithShards(0, {{0, 7, 0, ISS_UPED}, {0, 9, 1, ISS_UPED}});
  UnreachableAddress nobody;
  {
    std::unique_lock<std::shared_mutex> lock(world_->topo().rwlock());
    world_->topo().GetBucketByDiskIdNotSafe(7)->qna_addr = nobody.address();
  }
  Reports reports;
  world_->commands->SealPG(world_->Copy(pg), reports.Callback());
  ASSERT_TRUE(world_->Await([&] { return reports.size() == 1; }));
  EXPECT_EQ(reports.Get()[0].ret, 2);
  ASSERT_TRUE(world_->Await([&] { return pg.r_seal.src_vdisk_id == 7 && pg.r_seal.result != 0; }));
  EXPECT_NE(pg.r_seal.result, rpc::ERPCTIMEDOUT);
  world_->Traverse();
  EXPECT_EQ(world_->Registered(), 0u);
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace dovex::orvo::testing
