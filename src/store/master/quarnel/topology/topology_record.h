// The stored form of the tree: one master_etcd::PTopology serialised as the
// value of "/qn/topoinfo". Bucket statistics, children lists, unattached
// disks and a disk's host name, media type and metadata sizes are not part
// of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "store/master/quarnel/topology/topology_types.h"

namespace master_etcd {
class PTopology;
}  // namespace master_etcd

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

// A parsed record, staged for the tree level by level: the roots, racks and
// hosts at once, the disks a batch at a time, so that a large tree's disks
// are not held a second time beside the tree while it is built.
class TopologyRecordReader {
 public:
  TopologyRecordReader();
  ~TopologyRecordReader();
  TopologyRecordReader(const TopologyRecordReader&) = delete;
  TopologyRecordReader& operator=(const TopologyRecordReader&) = delete;

  // 0, or 15 when the value does not decode as this master writes it
  // (DecodeAsWritten), with *wrong saying why.
  TopoErr Parse(const std::string& value, std::string* wrong);
  // The version and the id maxima of the parsed record.
  const TopologyRecordHeader& header() const { return header_; }
  // The roots, racks and hosts into *staged, in record order; its disk list
  // emptied.
  void LoadUpperLevels(TopologyStaging* staged);
  size_t DiskCount() const;
  // The bucket id and disk id of the stored disk at `index`.
  uint32_t DiskBucketId(size_t index) const;
  uint32_t DiskId(size_t index) const;
  // The stored disks from `first`, at most `count` of them, into
  // staged->disks (emptied first). A disk stored without an agent address
  // gets its data address as agent address.
  void LoadDisks(size_t first, size_t count, TopologyStaging* staged);

 private:
  std::unique_ptr<::master_etcd::PTopology> record_;
  TopologyRecordHeader header_;
};

}  // namespace dovex::orvo::store::qn
