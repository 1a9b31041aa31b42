#include "store/master/quarnel/placement/disk_eligibility.h"

#include "store/disk_state.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {

DiskJudgement JudgeDisk(const Disk& disk, const TopologyLinks& links, const PlacementOptions& options) {
  if (options.choice_disk_debug) return DiskJudgement{true, true};
  DiskJudgement judgement;
  QNDiskState state;
  judgement.weighable =
      disk.status == kDiskIn && links.FindDiskState(disk.disk_id, &state) && state == DiskUp;
  judgement.choosable = judgement.weighable && disk.statistic.util <= options.full_pct;
  return judgement;
}

}  // namespace dovex::orvo::store::qn
