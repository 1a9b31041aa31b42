/*
 * Pairs the hold of a change's vdisk events with one release, made by Save or, without a save, by
 * the destructor.
 */
#include "store/master/quarnel/topology/tree_change.h"

#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_save.h"

namespace dovex::orvo::store::qn {

TreeChange::TreeChange(Topology& topology) : topology_(topology) { topology_.HoldVdiskEvents(); }

TreeChange::~TreeChange() {
  if (!saved_) topology_.ReleaseVdiskEvents(false);
}

TopoErr TreeChange::Save(TopologySave& saver, const std::function<void()>& undo) {
  // Set before the write, so the destructor releases nothing again whatever the save returns.
  saved_ = true;
  const TopoErr saved = saver.SaveTopologyEtcd();
  const bool kept = !SaveLeftStoreAsItWas(saved);
  if (!kept && undo) undo();
  topology_.ReleaseVdiskEvents(kept);
  return saved;
}

}  // namespace dovex::orvo::store::qn
