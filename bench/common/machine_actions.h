// What the benchmarks that drive the PG machines on an in-memory master
// share: work run on the update thread as the master's own, and the
// machines' actions installed for the run.
#pragma once

#include <future>

#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/init_shard_fsm.h"
#include "store/master/quarnel/pg_management/migration_pg_fsm.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/pg_management/rw_pg_fsm.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::bench {

// Runs `work` on the update thread (as the master's own work) and waits.
template <class Work>
void OnUpdateThread(store::qn::QuarnelUpdate& update, Work work) {
  std::promise<void> done;
  update.Submit([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// The recovery, migration and read-write machines' actions and the init
// shard machine's, for the PGs of `pgs`.
inline void InstallMachineActions(store::qn::PGMgt& pgs) {
  store::qn::InstallRecoverPGActions();
  store::qn::InstallMigrationPGActions();
  store::qn::InstallRWPGActions();
  store::qn::InstallInitShardActions(pgs);
}

// Empties what InstallMachineActions filled (wrapped actions too).
inline void ClearMachineActions() {
  using namespace store::qn;
  for (int32_t machine : {kPGRecoverFSM, kPGMigrationFSM, kPGRWFSM}) {
    for (uint32_t state = 0; state < g_PG_desc[machine].state_cnt; ++state) {
      PGStateActions(machine)[state] = nullptr;
    }
  }
  ShardStateActions(kInitShardFSM)[ISS_DOWN] = nullptr;
}

}  // namespace dovex::orvo::bench
