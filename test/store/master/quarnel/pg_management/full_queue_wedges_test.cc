// The PG layer's own hand-overs to the update thread, each made while the
// update queue is full: the vdisk analysis and its re-arm, the event cycle's
// hand-over after a publication, a command's completion with its bandwidth
// return, a delayed retry, a pool's creation with its list write, and the
// PG restart's traversal. Work the master hands itself waits for room rather
// than being dropped, so each one runs once there is room and nothing is left
// waiting for an event that would never come.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using std::chrono::milliseconds;

// A pool of 3 copies over 4 hosts with the recovery, migration and
// read-write machines acting; PG pool.0 followed.
struct Wedge {
  Wedge() {
    pool = world.AddPool(4, 3);
    pg = &world.PG(MakePGId(pool, 0));
    v = world.InitVdisks(*pg);
    world.Take();
  }
  // Runs `post` while the update queue is full, then makes room.
  void WhileFull(const std::function<void()>& post) {
    world.update.RefuseWith(QuarnelUpdate::Refusal::kBusy);
    post();
    world.update.RefuseWith(std::nullopt);
  }
  // The followed PG's first init vdisk dies, its analysis runs and the
  // cycles settle: the PG is sealing.
  void LoseFirstVdisk() {
    world.disk_states.states[v[0]] = DiskDead;
    world.pg().NotifyVdiskEvent(kTopoEventDead, v[0]);
    world.timer.Advance(milliseconds(2000));
    world.Settle();
  }
  void AgentsAnswer() {
    for (size_t i : world.commands.Unfinished()) world.commands.Finish(i, false, 0);
  }
  bool Queued(const std::vector<QNEventType>& events, const QNEventType& wanted) {
    return std::find(events.begin(), events.end(), wanted) != events.end();
  }

  MachineWorld world;
  InstalledRWActions rw_actions;
  uint8_t pool = 0;
  PGInfo* pg = nullptr;
  std::vector<uint32_t> v;
  uint32_t root = 0;  // a second root, when a case adds one
};

struct WedgeCase {
  const char* name;
  std::function<void(Wedge&)> drive;      // reaches the post and makes it while full
  std::function<bool(Wedge&)> recovered;  // after room came
};

TEST(FullQueueWedgesTest, EachOwnHandOverMadeIntoAFullQueueRunsOnceThereIsRoom) {
  const WedgeCase cases[] = {
      {"the vdisk analysis, then a later one",
       [](Wedge& w) {
         w.world.disk_states.states[w.v[0]] = DiskDown;
         w.WhileFull([&] {
           w.world.pg().NotifyVdiskEvent(kTopoEventDown, w.v[0]);
           w.world.timer.Advance(milliseconds(2000));
         });
       },
       [](Wedge& w) {
         const bool down = w.Queued(w.world.Take().external,
                                    ShardEvent(w.pg->pg_id, w.v[0], kInitShardFSM, ISE_DW));
         // The analysis is armed again for the next event.
         w.world.disk_states.states[w.v[0]] = DiskUp;
         w.world.pg().NotifyVdiskEvent(kTopoEventUp, w.v[0]);
         w.world.timer.Advance(milliseconds(2000));
         return down && w.Queued(w.world.Take().external,
                                 ShardEvent(w.pg->pg_id, w.v[0], kInitShardFSM, ISE_UP));
       }},
      {"the event cycle's hand-over after its publication",
       [](Wedge& w) {
         w.world.disk_states.states[w.v[0]] = DiskDead;
         w.world.pg().NotifyVdiskEvent(kTopoEventDead, w.v[0]);
         w.world.timer.Advance(milliseconds(2000));
         w.world.store.Hold(true);
         w.world.timer.Advance(milliseconds(10));  // the cycle moves; its map write waits
         w.WhileFull([&] { w.world.store.CompleteAll(); });
         w.world.store.Hold(false);
         w.world.store.CompleteAll();
         w.world.Settle();
       },
       [](Wedge& w) {
         return w.world.commands.KindsOf(w.pg->pg_id) == std::vector<PGCmdIdx>{kCmdSeal};
       }},
      {"a back-fill's completion and its bandwidth return",
       [](Wedge& w) {
         w.LoseFirstVdisk();
         w.AgentsAnswer();  // sealed
         w.world.Settle();
         EXPECT_GT(w.world.throttle.Held(0), 0);  // back-filling
         w.WhileFull([&] { w.AgentsAnswer(); });
         w.world.Settle();
       },
       [](Wedge& w) {
         return w.world.throttle.Held(0) == 0 && w.pg->pg_fsm_table[kPGRecoverFSM] == R_ACT;
       }},
      {"a delayed retry",
       [](Wedge& w) {
         w.WhileFull([&] {
           w.world.queue().PoolPGExternEventNotifyDelay(w.pg->pg_id, kPGRecoverFSM, RE_UP);
           w.world.timer.Advance(milliseconds(60000));
         });
       },
       [](Wedge& w) {
         return w.Queued(w.world.Take().external, PGEvent(w.pg->pg_id, kPGRecoverFSM, RE_UP));
       }},
      {"a pool's creation and its list write, then another",
       [](Wedge& w) {
         w.root = w.world.AddRoot(4, 3);
         PoolCall call;
         w.WhileFull([&] {
           w.world.pools.CreatePool({{"name", "second"}, {"topoid", std::to_string(w.root)}},
                                    call.ctx());
           EXPECT_EQ(call.result(), "");  // its steps wait for room
         });
         EXPECT_EQ(call.result(), "add pool success");
       },
       [](Wedge& w) {
         PoolCall call;
         w.world.pools.CreatePool({{"name", "third"}, {"topoid", std::to_string(w.root)}},
                                  call.ctx());
         return call.result() == "add pool success";
       }},
      {"the PG restart's traversal",
       [](Wedge& w) {
         // The queue fills while the restart runs: its traversal waits.
         w.world.update.Submit([&] {
           w.world.update.RefuseWith(QuarnelUpdate::Refusal::kBusy);
           w.world.pg().DoActionAfterInit();
         });
         EXPECT_GT(w.world.pg().init_traversal_left(), 0u);
         w.world.update.RefuseWith(std::nullopt);
       },
       [](Wedge& w) { return w.world.pg().init_traversal_left() == 0; }},
  };
  for (const WedgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Wedge wedge;
    c.drive(wedge);
    EXPECT_TRUE(c.recovered(wedge));
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
