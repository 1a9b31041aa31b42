// The texts of buckets that a topology file stages: the names and addresses
// the console (root, rack, host and disk add) and a storage node's
// registration would have given them, checked before anything is added.
#pragma once

#include <string>

#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

class Topology;
struct TopologyStaging;

// Checks every staged bucket, in the order roots, racks, hosts, disks: a
// root's or rack's name a console bucket name (IsValidBucketName); a host's
// name a node's host name (HostNameFault, which every console name passes
// too: autobuild names hosts after their nodes) and its address empty (as
// autobuild leaves it) or ip:port; a disk's uuid and addresses as a
// registration takes them (VdiskTextFault). Every name is used once, in the
// document and in `topology` (attached and waiting disks included). kTopoOk;
// kTopoDecodeFailed for a text refused, kTopoBucketExists for a name used
// twice, with the bucket and the reason in *why. The caller holds the
// topology's lock.
TopoErr CheckStagedTexts(const Topology& topology, const TopologyStaging& staged, std::string* why);

}  // namespace dovex::orvo::store::qn
