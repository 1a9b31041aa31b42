// The registry's exit: store completions that arrive after it find the
// registry gone and touch nothing.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "pool_world.h"
#include "store/pg_id.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::CDMapKey;
using store::qn::MakePGId;

int ExitingLines(LogCapture& capture) {
  int lines = 0;
  for (const auto& record : capture.Records()) {
    lines += record.message.find("] quarnel is exiting.") != std::string::npos;
  }
  return lines;
}

TEST(CDMapExitTest, ACompletionAfterExitTouchesNothing) {
  const struct {
    const char* name;
    // Starts one held store write of pool 1's map.
    std::function<void(PoolWorld&, std::vector<bool>&)> start;
    bool ok;
  } cases[] = {
      {"map write",
       [](PoolWorld& world, std::vector<bool>& results) {
         world.pgs.PG(MakePGId(1, 0)).set_pg_fsm_table(0, 1);
         world.maps.NotifyChangeWithPoolIDASync(
             1, nullptr, [&results](void*, bool ok) { results.push_back(ok); });
       },
       true},
      {"failed map write",
       [](PoolWorld& world, std::vector<bool>& results) {
         world.pgs.PG(MakePGId(1, 0)).set_pg_fsm_table(0, 1);
         world.maps.NotifyChangeWithPoolIDASync(
             1, nullptr, [&results](void*, bool ok) { results.push_back(ok); });
       },
       false},
      {"failed map delete",
       [](PoolWorld& world, std::vector<bool>&) { world.maps.Delete(1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolWorld world;
    world.AddRoot(12);
    PoolCall call;
    world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
    ASSERT_EQ(call.result(), "add pool success");
    const std::string stored = world.store.Get(CDMapKey(1));
    std::vector<bool> results;
    world.store.Hold(true);
    c.start(world, results);
    ASSERT_EQ(world.store.Pending(), std::vector<std::string>{CDMapKey(1)});

    world.maps.Exit();
    LogCapture capture;
    ASSERT_TRUE(world.store.Complete(0, c.ok, c.ok ? "" : "etcdserver: request timed out"));
    EXPECT_EQ(ExitingLines(capture), 1);
    // Nothing installed, no callback, nothing written again.
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(world.maps.PoolMapForTest(1), nullptr);
    world.timer.Advance(std::chrono::milliseconds(5000));
    EXPECT_TRUE(world.store.Pending().empty());
    if (!c.ok) {
      EXPECT_EQ(world.store.Get(CDMapKey(1)), stored);
    }
  }
}

TEST(CDMapExitTest, ExitFreesEveryMapOnce) {
  PoolWorld world;
  world.AddRoot(12);
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  ASSERT_NE(world.maps.PoolMapForTest(1), nullptr);
  world.maps.Exit();
  EXPECT_EQ(world.maps.PoolMapForTest(1), nullptr);
  world.maps.Exit();  // the destructor's call finds nothing left to do
  EXPECT_EQ(world.maps.GetInstalledCDMapVerByPoolId(1), 0u);
}

}  // namespace
}  // namespace dovex::orvo::testing
