/*
 * Derives the four answers in a chain, each building on the one before, from a single state
 * look-up.
 */
#include "store/master/quarnel/placement/disk_eligibility.h"

#include "store/disk_state.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {

DiskJudgement JudgeDisk(const Disk& disk, const TopologyLinks& links, const PlacementOptions& options) {
  DiskJudgement judgement;
  QNDiskState state;
  judgement.recorded = links.FindDiskState(disk.disk_id, &state);
  // The order matters: state is read only once the look-up has succeeded.
  judgement.usable = judgement.recorded && disk.status == kDiskIn && state == DiskUp;
  // Debugging overrides only the two tests; recorded and usable keep their real values.
  if (options.choice_disk_debug) {
    judgement.weighable = true;
    judgement.choosable = true;
  } else {
    judgement.weighable = judgement.usable;
    judgement.choosable = judgement.weighable && disk.statistic.util <= options.full_pct;
  }
  return judgement;
}

}  // namespace dovex::orvo::store::qn
