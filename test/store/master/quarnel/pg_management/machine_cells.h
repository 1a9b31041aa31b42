// A machine's cells fed through whole event cycles: the PG (or shard) is put
// in the cell's state, the event is queued as a producer would queue it, and
// the cycles run until nothing is left. A handled cell moves to its next
// state; a cell the state does not handle is dropped at admission.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "machine_world.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"

namespace dovex::orvo::testing {

struct MachineCell {
  int32_t state;
  int32_t event;
  int32_t next;  // -1: not handled
};

// Feeds each cell's event to `pg_id` (its other machines at rest) with
// probes in place of the machine's actions: a handled cell moves the PG and
// runs the new state's action once, an unhandled one changes nothing, runs
// nothing and publishes nothing. Returns the number of handled cells.
inline int RunPGCells(MachineWorld& world, uint32_t pg_id, int32_t machine, int32_t event_machine,
                      const std::vector<MachineCell>& cells) {
  using namespace store::qn;
  FsmAction* slots = PGStateActions(machine);
  const uint32_t states = g_PG_desc[machine].state_cnt;
  std::vector<FsmAction> installed(slots, slots + states);
  std::vector<std::pair<uint32_t, int32_t>> ran;  // (PG, state when its action ran)
  for (uint32_t s = 0; s < states; ++s) {
    slots[s] = [&ran, machine](void* pg) {
      auto* info = static_cast<PGInfo*>(pg);
      ran.emplace_back(info->pg_id, info->pg_fsm_table[machine]);
    };
  }
  const uint8_t pool = GetPoolIdByPGId(pg_id);
  PGInfo& pg = world.PG(pg_id);
  int handled = 0;
  for (const MachineCell& cell : cells) {
    SCOPED_TRACE(std::string(g_PG_desc[machine].state_name[cell.state]) + " + " +
                 g_PG_desc[machine].event_name[cell.event] + " (" + std::to_string(cell.event) +
                 ")");
    pg.pg_fsm_table = {};
    pg.pg_fsm_table[machine] = uint8_t(cell.state);
    ran.clear();
    const uint64_t version = world.maps.GetCDMapVerByPoolId(pool);
    world.queue().PoolPGExternEventNotify(pg_id, event_machine, cell.event);
    world.Settle();
    if (cell.next < 0) {
      EXPECT_EQ(pg.pg_fsm_table[machine], cell.state);
      EXPECT_TRUE(ran.empty());
      EXPECT_EQ(world.maps.GetCDMapVerByPoolId(pool), version);
      continue;
    }
    ++handled;
    EXPECT_EQ(pg.pg_fsm_table[machine], cell.next);
    EXPECT_EQ(ran, (std::vector<std::pair<uint32_t, int32_t>>{{pg_id, cell.next}}));
  }
  for (uint32_t s = 0; s < states; ++s) slots[s] = installed[s];
  return handled;
}

// Feeds each cell's event to the shard of set `set` on `vdisk` of the PG,
// through the event cycles; `check` (may be empty) looks at the shard after
// each cell. A batch of shard events alone publishes no map and runs no
// action, so only the moves are seen here. Returns the number of handled
// cells.
inline int RunShardCells(MachineWorld& world, store::qn::PGInfo& pg, uint32_t set, uint32_t vdisk,
                         const std::vector<MachineCell>& cells,
                         const std::function<void(const MachineCell&, store::qn::ShardInfo&)>&
                             check = nullptr) {
  using namespace store::qn;
  ShardInfo& shard = *pg.ShardSet(set)->at(vdisk);
  int handled = 0;
  for (const MachineCell& cell : cells) {
    SCOPED_TRACE(std::string(g_shard_desc[set].state_name[cell.state]) + " + " +
                 g_shard_desc[set].event_name[cell.event]);
    pg.pg_fsm_table = {};
    shard.shard_fsm = uint8_t(cell.state);
    world.queue().PoolShardExternEventNotify(pg.pg_id, vdisk, int32_t(set), cell.event);
    world.Settle();
    EXPECT_EQ(shard.shard_fsm, cell.next < 0 ? cell.state : cell.next);
    handled += cell.next >= 0;
    if (check) check(cell, shard);
  }
  return handled;
}

}  // namespace dovex::orvo::testing
