// Which disks may take a shard of a PG, and which count in the weights.
#pragma once

#include "store/master/quarnel/placement/placement_env.h"

namespace dovex::orvo::store::qn {

struct Disk;
class TopologyLinks;

struct DiskJudgement {
  // The weight test: with qn_choice_disk_debug every disk passes; otherwise a
  // disk passes when its status is IN and the disk manager holds it in state
  // DiskUp. A disk that fails adds nothing to the weights above it.
  bool weighable = false;
  // The choice test: with qn_choice_disk_debug every disk passes; otherwise
  // the weight test and a utilisation percent of at most
  // cs_datadisk_recov_full_pct. Only disks that pass are ever chosen.
  bool choosable = false;
};

DiskJudgement JudgeDisk(const Disk& disk, const TopologyLinks& links, const PlacementOptions& options);

}  // namespace dovex::orvo::store::qn
