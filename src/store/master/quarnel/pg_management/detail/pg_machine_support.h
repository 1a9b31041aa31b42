// What the recovery and migration machines' actions and completions share:
// the neighbours of a PG's registry, shard states as their machines read
// them, commands with their hand-off back to the update thread, and the
// hosts of a list of vdisks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "store/master/quarnel/pg_management/pg_command_layer.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"

namespace dovex::orvo::store::qn {

// The PG a machine's action runs on, from its argument; a null argument is a
// failed check.
PGInfo& MachinePG(void* arg);

// The registry that holds the PG an action runs on; a PG outside any
// registry is a failed check.
PGMgt& RegistryOf(const PGInfo& pg);

// A shard's state as the machine of its set reads it.
int32_t InitShardState(const ShardInfo& shard);
// What a sealed init shard is once its PG has taken writes since the seal
// that the shard does not hold: down (ISS_DWSL), dead (ISS_DDSL) or back up
// (ISS_UPSL), its data behind, as an unsealed shard of the same vdisk would
// be (ISS_DOWN, ISS_DEAD, ISS_UPIG). Any other state as it is.
int32_t SealOutrunByWrites(int32_t state);
// Whether a position that neither a sealed init shard nor a recovered shard
// holds has its init shard down, dead or back behind: one that nothing under
// way (a check, a recovery) will bring back by itself, so that the PG must be
// degraded again for the recovery machine to heal it.
bool HoldsPositionLostMeanwhile(const PGInfo& pg);
int32_t RecoveryShardState(const ShardInfo& shard);
int32_t MigrationShardState(const ShardInfo& shard);

// The work of a completion: runs on the update thread with the command's
// outcome and the copy the command was sent with.
using CompletionWork = std::function<void(bool is_discard, int ret, const SafePGInfo& copy)>;

// A command callback that copies its arguments into one task running `work`
// on the registry's update thread; on the command thread it reads and
// changes nothing else.
PGCommandCallback OnUpdateThread(PGMgt& registry, CompletionWork work);

// One request of the command layer.
using PGCommandRequest = void (PGCommandLayer::*)(const SafePGInfo& pg, PGCommandCallback cb);

// Hands the copy to the registry's command layer. Without a command layer
// the command cannot run: an error line, and `cb` hears of a failure
// (kPGCommandFailed) at once, so the machine retries as after any failure.
void SendPGCommand(PGMgt& registry, PGCommandRequest request, const char* what,
                   const SafePGInfo& copy, PGCommandCallback cb);

// The Host bucket ids above the disks of `vdisks`, each id once, in the
// order first met, appended to `hosts`; looked up under the topology's read
// lock held per vdisk. False at the first vdisk the topology does not hold
// (*missing names it; hosts gathered so far stay). A disk without a Host
// above it is a failed check.
bool HostsOfVdisks(Topology& topo, const std::vector<uint32_t>& vdisks,
                   std::vector<uint32_t>* hosts, uint32_t* missing);

}  // namespace dovex::orvo::store::qn
