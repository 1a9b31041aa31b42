#include "store/master/quarnel/topology/topology_json.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "store/disk_state.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/master/quarnel/topology/topology_record.h"
#include "store/master/quarnel/topology/topology_staging.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

using boost::property_tree::ptree;

// A value of the document that is missing or does not convert.
struct BadMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- writing ----

ptree ChildrenNode(const Bucket& bucket) {
  ptree children;
  for (uint32_t id : bucket.children) {
    ptree child;
    child.put("bucket_id", std::to_string(id));
    children.push_back(std::make_pair("", child));
  }
  return children;
}

ptree BucketNode(const Topology& topology, const Bucket& bucket) {
  ptree node;
  node.put("type_name", BucketType2Str(bucket.type));
  node.put("name", bucket.name);
  node.put("bucket_id", std::to_string(bucket.id));
  node.put("capacity", std::to_string(bucket.statistic.capacity));
  node.put("avail_size", std::to_string(bucket.statistic.available));
  switch (bucket.type) {
    case kBucketRoot: {
      const Root& root = static_cast<const Root&>(bucket);
      node.put("performance_level", TopoSla2Str(root.topo_sla));
      node.put("fault_level", BucketType2Str(root.fault_lvl));
      node.put("child_type", BucketType2Str(root.child_type));
      node.put("framework", root.framework);
      break;
    }
    case kBucketRack:
    case kBucketHost:
      node.put("child_type", BucketType2Str(bucket.child_type));
      node.put("parent_type", BucketType2Str(bucket.parent_type));
      node.put("parent_id", std::to_string(bucket.parent_id));
      if (bucket.type == kBucketHost) {
        node.put("host_addr", static_cast<const Host&>(bucket).ip_addr);
      }
      break;
    case kBucketDisk: {
      const Disk& disk = static_cast<const Disk&>(bucket);
      node.put("parent_type", BucketType2Str(disk.parent_type));
      node.put("parent_id", std::to_string(disk.parent_id));
      node.put("disk_addr", disk.addr);
      node.put("qna_addr", disk.qna_addr);
      node.put("disk_id", std::to_string(disk.disk_id));
      node.put("disk_status", std::to_string(static_cast<int32_t>(disk.status)));
      QNDiskState state;
      if (topology.links()->FindDiskState(disk.disk_id, &state)) {
        node.put("disk_state", ConvertDiskState(state));
      }
      break;
    }
    default:
      break;
  }
  node.add_child("children", ChildrenNode(bucket));
  return node;
}

// ---- reading ----

const ptree& Member(const ptree& node, const std::string& key) {
  auto it = node.find(key);
  if (it == node.not_found()) throw BadMember("member \"" + key + "\" is missing");
  return it->second;
}

std::string Text(const ptree& node, const std::string& key) { return Member(node, key).data(); }

template <class Int>
Int Number(const ptree& node, const std::string& key) {
  const std::string text = Text(node, key);
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw BadMember("\"" + key + "\" value \"" + text + "\" is not a valid number");
  }
  return value;
}

void LoadCommon(const ptree& node, Bucket* bucket) {
  bucket->name = Text(node, "name");
  bucket->id = Number<uint32_t>(node, "bucket_id");
}

void LoadParent(const ptree& node, Bucket* bucket) {
  bucket->child_type = Str2BucketType(Text(node, "child_type"));
  bucket->parent_type = Str2BucketType(Text(node, "parent_type"));
  bucket->parent_id = Number<uint32_t>(node, "parent_id");
}

void LoadLevel(const std::string& type_name, const ptree& list, TopologyStaging* staged) {
  const BucketType type = Str2BucketType(type_name);
  switch (type) {
    case kBucketRoot:
      staged->roots.clear();
      for (const auto& [unused, node] : list) {
        Root root;
        LoadCommon(node, &root);
        root.topo_sla = Str2TopoSla(Text(node, "performance_level"));
        root.fault_lvl = Str2BucketType(Text(node, "fault_level"));
        root.child_type = Str2BucketType(Text(node, "child_type"));
        staged->roots.push_back(std::move(root));
      }
      break;
    case kBucketRack:
      staged->racks.clear();
      for (const auto& [unused, node] : list) {
        Rack rack;
        LoadCommon(node, &rack);
        LoadParent(node, &rack);
        staged->racks.push_back(std::move(rack));
      }
      break;
    case kBucketHost:
      staged->hosts.clear();
      for (const auto& [unused, node] : list) {
        Host host;
        LoadCommon(node, &host);
        LoadParent(node, &host);
        host.ip_addr = Text(node, "host_addr");
        staged->hosts.push_back(std::move(host));
      }
      break;
    case kBucketDisk:
      staged->disks.clear();
      for (const auto& [unused, node] : list) {
        Disk disk;
        LoadCommon(node, &disk);
        disk.parent_type = Str2BucketType(Text(node, "parent_type"));
        disk.parent_id = Number<uint32_t>(node, "parent_id");
        disk.addr = Text(node, "disk_addr");
        disk.qna_addr = Text(node, "qna_addr");
        if (disk.qna_addr.empty()) disk.qna_addr = disk.addr;
        disk.disk_id = Number<uint32_t>(node, "disk_id");
        disk.statistic.capacity = static_cast<int64_t>(Number<uint64_t>(node, "capacity"));
        disk.statistic.available = static_cast<int64_t>(Number<uint64_t>(node, "avail_size"));
        disk.statistic.available_pct =
            disk.statistic.capacity == 0
                ? 0
                : static_cast<int32_t>(static_cast<float>(disk.statistic.available) /
                                       static_cast<float>(disk.statistic.capacity) * 100);
        const int32_t status = Number<int32_t>(node, "disk_status");
        if (status < kDiskIn || status > kDiskMaintain) {
          throw BadMember("\"disk_status\" value " + std::to_string(status) + " is no status");
        }
        disk.status = static_cast<DiskStatus>(status);
        staged->disks.push_back(std::move(disk));
      }
      break;
    default:
      break;  // levels without buckets: present, not read
  }
}

}  // namespace

std::string TopologyToJson(const Topology& topology) {
  ptree doc;
  doc.put("MaxBucketId", std::to_string(topology.allocator().GetMaxBucketId()));
  doc.put("MaxDiskId", std::to_string(topology.allocator().GetMaxDiskId()));
  std::vector<BucketType> levels;
  ptree types;
  for (int level = kBucketRoot; level <= kBucketDisk; ++level) {
    const auto type = static_cast<BucketType>(level);
    if (topology.CountBuckets(type) == 0) continue;
    levels.push_back(type);
    ptree entry;
    entry.put("type_name", BucketType2Str(type));
    types.push_back(std::make_pair("", entry));
  }
  doc.add_child("BucketTypes", types);
  for (BucketType type : levels) {
    ptree list;
    for (Bucket* bucket : topology.GetAllBucketsOfType(type)) {
      list.push_back(std::make_pair("", BucketNode(topology, *bucket)));
    }
    doc.add_child(BucketType2Str(type), list);
  }
  std::ostringstream os;
  boost::property_tree::write_json(os, doc, true);
  return os.str();
}

TopoErr TopologyFromJson(std::istream& in, TopologyRecordHeader* maxima, TopologyStaging* staged,
                         std::string* why) {
  staged->Clear();
  try {
    ptree doc;
    boost::property_tree::read_json(in, doc);
    maxima->max_bucket_id = Number<uint32_t>(doc, "MaxBucketId");
    maxima->max_disk_id = Number<uint32_t>(doc, "MaxDiskId");
    std::vector<std::string> type_names;
    for (const auto& [unused, entry] : Member(doc, "BucketTypes")) {
      type_names.push_back(Text(entry, "type_name"));
    }
    for (const std::string& type_name : type_names) {
      LoadLevel(type_name, Member(doc, type_name), staged);
    }
  } catch (const boost::property_tree::json_parser_error& e) {
    *why = "not a JSON document: " + e.message() + " at line " + std::to_string(e.line());
    return kTopoDecodeFailed;
  } catch (const BadMember& e) {
    *why = e.what();
    return kTopoDecodeFailed;
  }
  return kTopoOk;
}

}  // namespace dovex::orvo::store::qn
