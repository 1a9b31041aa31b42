// Pushing a stuck PG along by hand (the console's "debug pg force_up" and
// "debug pg danger force_up", one PG at a time). Both run on the update
// thread on a PG of a registry.
//
// ForceUpPG only queues events and lets the machines decide. DangerForceUpPG
// rewrites the PG's shard sets on the spot and force-seals an uncertain PG;
// the seal's completion (ForceUpSealCallback) logs on the command thread and
// goes on as the recovery machine's own: on the update thread, with the PG
// looked up again, ISE_SS for the init shards the sent copy held up
// (ISS_UPED or ISS_UPIG) and RE_FCSS; RE_FCSF after qn_gen_pg_event_ms when
// the seal failed or the PG's generation moved on, or when a newer command
// replaced the seal while the PG still waits in R_UCT; nothing when the PG
// is gone.
#pragma once

namespace dovex::orvo::store::qn {

class PGInfo;

// For a PG whose recovery machine is in R_UCT (any other PG is left alone):
// RSE_FU for each recovery shard and ISE_FU for each init shard whose disk
// is up, then RE_UP, all on the external queue. A shard on a disk the disk
// manager does not hold gets an info line.
void ForceUpPG(PGInfo& pg);

// Whatever the PG's states: deletes the recovery shards not in RSS_UPRD and
// the migration shards not in MSS_UPCMP, writes ISS_UPED over init shards in
// ISS_UPIG or ISS_UPCK (no event, no action); then, for a PG in R_UCT,
// force-seals a copy of the PG as it now is. Without a command layer the
// seal fails at once.
void DangerForceUpPG(PGInfo& pg);

}  // namespace dovex::orvo::store::qn
