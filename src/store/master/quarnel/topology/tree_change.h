// One command's change of the tree, from its first step to its save.
//
// The vdisk events the change raises are held from construction and leave
// only when the store may hold the change. A save the store refused leaves
// the store as it was: `undo` puts memory back as it was, and the events
// are dropped. A save without an answer keeps the change, which the store
// may hold and is written again until it does (topology_save.h).
//
// On the update thread, with the topology's lock held exclusively for the
// object's life.
#pragma once

#include <functional>

#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

class Topology;
class TopologySave;

class TreeChange {
 public:
  explicit TreeChange(Topology& topology);
  // A change never saved (refused before any step changed the tree) drops
  // whatever events it held.
  ~TreeChange();
  TreeChange(const TreeChange&) = delete;
  TreeChange& operator=(const TreeChange&) = delete;

  // Saves the tree (TopologySave::SaveTopologyEtcd) and returns its result;
  // runs `undo` when the store was left as it was. Once only.
  TopoErr Save(TopologySave& saver, const std::function<void()>& undo);

 private:
  Topology& topology_;
  bool saved_ = false;
};

}  // namespace dovex::orvo::store::qn
