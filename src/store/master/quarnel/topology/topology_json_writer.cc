// The JSON form of the tree, written straight into the answer: no property
// tree of the whole document is built beside its text.
#include <string>
#include <vector>

#include "store/disk_state.h"
#include "store/master/quarnel/env/pretty_json_writer.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_json.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

void WriteRoot(PrettyJsonWriter& json, const Root& root) {
  json.Text("performance_level", TopoSla2Str(root.topo_sla));
  json.Text("fault_level", BucketType2Str(root.fault_lvl));
  json.Text("child_type", BucketType2Str(root.child_type));
  json.Text("framework", root.framework);
}

// Takes a Bucket rather than a Rack because WriteHost uses it too: a host has the same three
// members.
void WriteRack(PrettyJsonWriter& json, const Bucket& rack) {
  json.Text("child_type", BucketType2Str(rack.child_type));
  json.Text("parent_type", BucketType2Str(rack.parent_type));
  json.Number("parent_id", rack.parent_id);
}

void WriteHost(PrettyJsonWriter& json, const Host& host) {
  WriteRack(json, host);
  json.Text("host_addr", host.ip_addr);
}

// "disk_state" only for a disk the disk manager holds.
void WriteDisk(PrettyJsonWriter& json, const Topology& topology, const Disk& disk) {
  json.Text("parent_type", BucketType2Str(disk.parent_type));
  json.Number("parent_id", disk.parent_id);
  json.Text("disk_addr", disk.addr);
  json.Text("qna_addr", disk.qna_addr);
  json.Number("disk_id", disk.disk_id);
  json.Number("disk_status", static_cast<int32_t>(disk.status));
  // Has no value until FindDiskState returns true, so it is read only inside the branch.
  QNDiskState state;
  if (topology.links()->FindDiskState(disk.disk_id, &state)) {
    json.Text("disk_state", ConvertDiskState(state));
  }
}

// Names the children by id alone; their own data stands in the list of their level. The child's
// object is the fifth level of nesting, exactly kTopologyJsonDepth: one level more and
// CheckTopologyJsonShape would refuse the dump.
void WriteChildren(PrettyJsonWriter& json, const Bucket& bucket) {
  json.OpenList("children");
  for (uint32_t id : bucket.children) {
    json.OpenItem();
    json.Number("bucket_id", id);
    json.Close();
  }
  json.Close();
}

void WriteBucket(PrettyJsonWriter& json, const Topology& topology, const Bucket& bucket) {
  json.Text("type_name", BucketType2Str(bucket.type));
  json.Text("name", bucket.name);
  json.Number("bucket_id", bucket.id);
  json.Number("capacity", bucket.statistic.capacity);
  json.Number("avail_size", bucket.statistic.available);
  // The casts are unchecked, so `type` must match the class the bucket was built as. A new level
  // needs a case here, or only its common members and children are written.
  switch (bucket.type) {
    case kBucketRoot:
      WriteRoot(json, static_cast<const Root&>(bucket));
      break;
    case kBucketRack:
      WriteRack(json, bucket);
      break;
    case kBucketHost:
      WriteHost(json, static_cast<const Host&>(bucket));
      break;
    case kBucketDisk:
      WriteDisk(json, topology, static_cast<const Disk&>(bucket));
      break;
    default:
      break;
  }
  // Written for every level, so a bucket without children still has the member, as an empty list.
  WriteChildren(json, bucket);
}

}  // namespace

// The non-empty levels are collected once and used twice, which keeps "BucketTypes" and the lists
// after it in step: a tree of roots and racks only names two types and writes two lists. The loop
// over levels needs the BucketType values from root to disk to be consecutive.
AnswerText TopologyToJson(const Topology& topology) {
  std::vector<BucketType> types;
  for (int level = kBucketRoot; level <= kBucketDisk; ++level) {
    const auto type = static_cast<BucketType>(level);
    if (topology.CountBuckets(type) != 0) types.push_back(type);
  }
  AnswerText text;
  PrettyJsonWriter json(&text);
  json.Number("MaxBucketId", topology.allocator().GetMaxBucketId());
  json.Number("MaxDiskId", topology.allocator().GetMaxDiskId());
  json.OpenList("BucketTypes");
  for (const BucketType type : types) {
    json.OpenItem();
    json.Text("type_name", BucketType2Str(type));
    json.Close();
  }
  json.Close();
  for (const BucketType type : types) {
    json.OpenList(BucketType2Str(type));
    for (const Bucket* bucket : topology.GetAllBucketsOfType(type)) {
      json.OpenItem();
      WriteBucket(json, topology, *bucket);
      json.Close();
    }
    json.Close();
  }
  // The writer works on `text` through a pointer, so the document has to be ended before `text` is
  // returned.
  json.End();
  return text;
}

}  // namespace dovex::orvo::store::qn
