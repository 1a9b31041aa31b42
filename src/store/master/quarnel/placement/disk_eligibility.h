// Which disks may take a shard of a PG, and which count in the weights.
#pragma once

#include "store/master/quarnel/placement/placement_env.h"

namespace dovex::orvo::store::qn {

struct Disk;
class TopologyLinks;

struct DiskJudgement {
  // The disk manager holds a record of the disk.
  bool recorded = false;
  // IN, and up in the disk manager, whatever the options: a fault domain with
  // such a disk is usable for the folding decision.
  bool usable = false;
  // The weight test: with qn_choice_disk_debug every disk passes; otherwise
  // the disk is usable. A disk that fails adds nothing to the weights above it.
  bool weighable = false;
  // The choice test: with qn_choice_disk_debug every disk passes; otherwise
  // the weight test and a utilisation percent of at most
  // cs_datadisk_recov_full_pct. Only disks that pass are ever chosen.
  bool choosable = false;
};

// One look-up of the disk's state in the disk manager.
DiskJudgement JudgeDisk(const Disk& disk, const TopologyLinks& links, const PlacementOptions& options);

}  // namespace dovex::orvo::store::qn
