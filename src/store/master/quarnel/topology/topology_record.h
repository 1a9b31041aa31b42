// The stored form of the tree: one master_etcd::PTopology serialised as the
// value of "/qn/topoinfo". Bucket statistics, children lists, unattached
// disks and a disk's host name, media type and metadata sizes are not part
// of it.
#pragma once

#include <cstdint>
#include <string>

#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

class Topology;
struct TopologyStaging;

// What a decoded record holds besides its buckets.
struct TopologyRecordHeader {
  uint64_t version = 0;
  uint32_t max_bucket_id = 0;
  uint32_t max_disk_id = 0;
};

// The serialised record of `topology` (roots, racks and hosts by ascending
// id, attached disks by ascending bucket id) into *out: 0, or 14 when it
// cannot be serialised. The caller holds the lock (shared is enough).
TopoErr EncodeTopologyRecord(const Topology& topology, std::string* out);

// Parses a record into *header and *staged (emptied first), in record
// order: 0, or 15 when it does not parse. A disk stored without an agent
// address gets its data address as agent address.
TopoErr DecodeTopologyRecord(const std::string& value, TopologyRecordHeader* header,
                             TopologyStaging* staged);

}  // namespace dovex::orvo::store::qn
