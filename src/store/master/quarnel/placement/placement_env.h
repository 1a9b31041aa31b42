// What the placement engine reads besides its arguments: the topology (whose
// links carry the disk manager's state of every disk), the PG core's vdisk
// index, the options it consults and the seed of its random draws. Callers in
// the master build engines on the process's env; a test hands its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace dovex::orvo::store::qn {

class ChoiceWorkspaceCache;
class PoolPgIndex;
class Topology;

struct PlacementEnv {
  // The tree placed on. Its lock guards every read; the disk manager's state
  // of a disk is read through its links (TopologyLinks::FindDiskState).
  std::shared_ptr<Topology> topology;
  // The PG core's vdisk index; null while no PG core is registered, when no
  // PG lies on any disk. Not owned; outlives the engines.
  const PoolPgIndex* pg_index = nullptr;
  // Seed of the engine's draws; empty: the monotonic clock
  // (PlacementRandom::ClockSeed) at the engine's creation.
  std::optional<uint64_t> random_seed;
  // Where the engines over this topology keep the working state of their
  // choices for the next engine; null: each policy keeps its own.
  std::shared_ptr<ChoiceWorkspaceCache> workspaces;

  // The process's: the topology of TopologyWrapper::GetInstance(), the index
  // the PG core registered and the process's one workspace cache.
  static PlacementEnv Process();
  // The PG core registers its index at start-up, before any placement.
  static void RegisterProcessPgIndex(const PoolPgIndex* index);
};

// The options one disk choice reads. They change only through "config set",
// which runs on the update thread like every placement, so a choice reads them
// once at its start and sees the same values a read per disk would.
struct PlacementOptions {
  bool choice_disk_debug = false;  // qn_choice_disk_debug: every disk is eligible
  int32_t full_pct = 98;           // cs_datadisk_recov_full_pct: no new shard above it

  // From MasterConfig, under its shared lock.
  static PlacementOptions Read();
};

}  // namespace dovex::orvo::store::qn
