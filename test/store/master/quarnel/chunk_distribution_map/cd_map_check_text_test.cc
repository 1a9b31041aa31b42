// The maps' broken invariants stop the process with the condition texts
// operators search the logs for.
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pool_world.h"

namespace dovex::orvo::testing {
namespace {

void MakePool(PoolWorld& world) {
  world.AddRoot(12);
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
}

TEST(CDMapCheckTextTest, FailedChecksNameTheirCondition) {
  const struct {
    const char* name;
    std::function<void(PoolWorld&)> breach;
    const char* text;  // the condition, as a regular expression
  } cases[] = {
      {"synchronous update of a pool without PGs",
       [](PoolWorld& world) {
         MakePool(world);
         world.pgs.FreePGsMemoryByPoolId(1);
         world.maps.NotifyChangeInUpdateThreadSync(uint8_t{1});
       },
       "pgs_map\\.empty\\(\\) == false"},
      {"a gap in the pool's PG indexes",
       [](PoolWorld& world) {
         MakePool(world);
         world.pgs.AddPG(1, 60000);
         world.maps.NotifyChangeInUpdateThreadSync(uint8_t{1});
       },
       "pg_iter != pgs_map\\.end\\(\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built here, so that the dying child, a fork of this process, has it
    // without making the world's temporary files it could not remove.
    PoolWorld world;
    EXPECT_DEATH(
        {
          // The failed check's line goes to standard output.
          dup2(STDERR_FILENO, STDOUT_FILENO);
          c.breach(world);
        },
        std::string("orvo abort `") + c.text + "' failed");
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
