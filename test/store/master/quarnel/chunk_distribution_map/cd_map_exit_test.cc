// The registry's exit: store completions that arrive after it find the
// registry gone and touch nothing.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "log_test_support.h"
#include "pool_world.h"
#include "store/pg_id.h"

namespace dovex::orvo::testing {
namespace {

using store::qn::CDMapKey;
using store::qn::MakePGId;

// In order, each record that holds one of `texts`, from that text on.
std::vector<std::string> Lines(LogCapture& capture, const std::vector<std::string>& texts) {
  std::vector<std::string> lines;
  for (const auto& record : capture.Records()) {
    for (const std::string& text : texts) {
      const size_t at = record.message.find(text);
      if (at != std::string::npos) lines.push_back(record.message.substr(at));
    }
  }
  return lines;
}

// Lines that end with "] " + `text` and come from `file`.
int LinesOf(LogCapture& capture, const std::string& file, const std::string& text) {
  int count = 0;
  for (const auto& record : capture.Records()) {
    const std::string& m = record.message;
    const bool ends = m.size() >= text.size() + 2 &&
                      m.compare(m.size() - text.size() - 2, std::string::npos, "] " + text) == 0;
    count += ends && m.find("[" + file + ":") != std::string::npos;
  }
  return count;
}

// Debug lines reach the capture while it lives.
class DebugLines {
 public:
  DebugLines() : was_(Logger::GetCoreSeverityLvl()) { Logger::SetCoreSeverityLvl(logger::debug); }
  ~DebugLines() { Logger::SetCoreSeverityLvl(was_); }

 private:
  const logger::severity_level was_;
};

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
    // A written map's completion says so before it finds the registry gone.
    const std::vector<std::string> expected =
        c.ok ? std::vector<std::string>{"SaveDataToDB callback, pool_id: 1.", "quarnel is exiting."}
             : std::vector<std::string>{"quarnel is exiting."};
    EXPECT_EQ(Lines(capture, {"SaveDataToDB callback", "quarnel is exiting."}), expected);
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
  {
    // Only the pool map frees its slots between "Start." and "End."; the
    // registry's own exit says nothing.
    DebugLines debug;
    LogCapture capture;
    world.maps.Exit();
    EXPECT_EQ(LinesOf(capture, "pool_cd_map.cc", "Start."), 1);
    EXPECT_EQ(LinesOf(capture, "pool_cd_map.cc", "End."), 1);
    EXPECT_EQ(LinesOf(capture, "cd_map_mgt.cc", "Start."), 0);
    EXPECT_EQ(LinesOf(capture, "cd_map_mgt.cc", "End."), 0);
  }
  EXPECT_EQ(world.maps.PoolMapForTest(1), nullptr);
  world.maps.Exit();  // the destructor's call finds nothing left to do
  EXPECT_EQ(world.maps.GetInstalledCDMapVerByPoolId(1), 0u);
}

}  // namespace
}  // namespace dovex::orvo::testing
