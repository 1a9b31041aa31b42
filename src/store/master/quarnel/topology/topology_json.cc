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
namespace json_form {
namespace {

using boost::property_tree::ptree;

// A value of the document that is missing or does not convert.
struct BadMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

void LoadJsonRoot(std::istream& in, ptree* doc) { boost::property_tree::read_json(in, *doc); }

// The document's maxima; the caller raises the allocator to them once the
// document is checked.
void LoadIdAllocator(const ptree& doc, TopologyRecordHeader* maxima) {
  maxima->max_bucket_id = Number<uint32_t>(doc, "MaxBucketId");
  maxima->max_disk_id = Number<uint32_t>(doc, "MaxDiskId");
}

std::vector<std::string> LoadTypes(const ptree& doc) {
  std::vector<std::string> type_names;
  for (const auto& [unused, entry] : Member(doc, "BucketTypes")) {
    type_names.push_back(Text(entry, "type_name"));
  }
  return type_names;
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

void LoadRoots(const ptree& list, TopologyStaging* staged) {
  staged->roots.clear();
  for (const auto& [unused, node] : list) {
    Root root;
    LoadCommon(node, &root);
    root.topo_sla = Str2TopoSla(Text(node, "performance_level"));
    root.fault_lvl = Str2BucketType(Text(node, "fault_level"));
    root.child_type = Str2BucketType(Text(node, "child_type"));
    staged->roots.push_back(std::move(root));
  }
}

void LoadRacks(const ptree& list, TopologyStaging* staged) {
  staged->racks.clear();
  for (const auto& [unused, node] : list) {
    Rack rack;
    LoadCommon(node, &rack);
    LoadParent(node, &rack);
    staged->racks.push_back(std::move(rack));
  }
}

void LoadHosts(const ptree& list, TopologyStaging* staged) {
  staged->hosts.clear();
  for (const auto& [unused, node] : list) {
    Host host;
    LoadCommon(node, &host);
    LoadParent(node, &host);
    host.ip_addr = Text(node, "host_addr");
    staged->hosts.push_back(std::move(host));
  }
}

void LoadDisks(const ptree& list, TopologyStaging* staged) {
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
}

// The level named `type_name` (its member must exist); levels without
// buckets are passed over.
void LoadBuckets(const ptree& doc, const std::string& type_name, TopologyStaging* staged) {
  const ptree& list = Member(doc, type_name);
  switch (Str2BucketType(type_name)) {
    case kBucketRoot:
      LoadRoots(list, staged);
      break;
    case kBucketRack:
      LoadRacks(list, staged);
      break;
    case kBucketHost:
      LoadHosts(list, staged);
      break;
    case kBucketDisk:
      LoadDisks(list, staged);
      break;
    default:
      break;
  }
}

}  // namespace
}  // namespace json_form

TopoErr TopologyFromJson(std::istream& in, TopologyRecordHeader* maxima, TopologyStaging* staged,
                         std::string* why) {
  staged->Clear();
  try {
    boost::property_tree::ptree doc;
    json_form::LoadJsonRoot(in, &doc);
    json_form::LoadIdAllocator(doc, maxima);
    for (const std::string& type_name : json_form::LoadTypes(doc)) {
      json_form::LoadBuckets(doc, type_name, staged);
    }
  } catch (const boost::property_tree::json_parser_error& e) {
    *why = "not a JSON document: " + e.message() + " at line " + std::to_string(e.line());
    return kTopoDecodeFailed;
  } catch (const json_form::BadMember& e) {
    *why = e.what();
    return kTopoDecodeFailed;
  }
  return kTopoOk;
}

}  // namespace dovex::orvo::store::qn
