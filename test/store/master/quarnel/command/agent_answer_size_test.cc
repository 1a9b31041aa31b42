// Agents whose answers are larger than any answer of the agent service can
// be: such an answer is refused as soon as its header arrives, its command
// has failed and is not sent again, and the PG machine hears of the failure
// once. An answer of a size the service can hold is taken.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "bare_meta_agent.h"
#include "command_world.h"
#include "rpc/errors.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::ISS_UPED;
using store::qn::PGInfo;

// The calls' time-out is far beyond what a crowded machine takes to send and
// refuse the largest answer: what fails a command here is its answer's size,
// never a time-out (which would also have sent it again).
class AgentAnswerSizeTest : public ::testing::Test {
 protected:
  AgentAnswerSizeTest() { SetOption("qn_pgcmd_timout_msecs", "600000"); }
  ~AgentAnswerSizeTest() override { SetOption("qn_pgcmd_timout_msecs", "10000"); }
};

TEST_F(AgentAnswerSizeTest, AnAnswerAboveTheBoundFailsItsCommandAndIsNotSentAgain) {
  struct Case {
    size_t answer_bytes;  // of the answer's message
    int ret;              // the command's report: 0 done, 2 failed
    int result;           // the seal record's error code
  };
  const Case cases[] = {
      {60 * 1024, 0, 0},
      {64 * 1024 + 1, 2, rpc::ERESPONSE},
      {60 << 20, 2, rpc::ERESPONSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer_bytes);
    CommandWorld world;
    BareMetaAgent agent(c.answer_bytes);
    ASSERT_FALSE(agent.address().empty());
    PGInfo& pg = world.PGWithShards(0, {{0, 7, 0, ISS_UPED}, {0, 9, 1, ISS_UPED}});
    {
      std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
      for (uint32_t vdisk : {7u, 9u}) {
        world.topo().GetBucketByDiskIdNotSafe(vdisk)->qna_addr = agent.address();
      }
    }
    Reports reports;
    world.commands->SealPG(world.Copy(pg), reports.Callback());
    ASSERT_TRUE(world.Await([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports.Get()[0].ret, c.ret);
    ASSERT_TRUE(world.Await([&] { return pg.r_seal.src_vdisk_id != 0; }));
    EXPECT_EQ(pg.r_seal.result, c.result);
    EXPECT_EQ(agent.answered("DealSealPG"), 1u);  // answered once, never sent again
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
