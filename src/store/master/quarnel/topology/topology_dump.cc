// Topology: the text and JSON dumps operators read.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "store/disk_state.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

using boost::property_tree::ptree;

// A value right-aligned under a column label: width = label length + extra;
// a value as wide as that or wider gets exactly two blanks in front.
void Column(std::ostream& os, const std::string& value, const std::string& label, int extra) {
  const size_t width = label.size() + static_cast<size_t>(extra);
  os << std::string(value.size() >= width ? 2 : width - value.size(), ' ') << value;
}

// A value left-aligned and filled with blanks to `width`.
void Cell(std::ostream& os, const std::string& value, size_t width) {
  os << value;
  if (value.size() < width) os << std::string(width - value.size(), ' ');
}

std::string MetaAvailPercent(const Disk& disk) {
  const uint64_t pct =
      disk.total_meta_size == 0 ? 0 : disk.avail_meta_size * 100 / disk.total_meta_size;
  return std::to_string(pct) + "%";
}

ptree StrategyNode(uint8_t level, const StrategyInfo& info) {
  ptree node;
  node.put("level", std::to_string(level));
  node.put("fault_domain", BucketType2Str(info.fault_domain));
  node.put("protect_policy", ProtectPolicyToStr(info.protect_policy));
  node.put("EC_type", ECTypeToStr(info.EC_type));
  node.put("wr_policy", WritePolicyToStr(info.wr_policy));
  node.put("data_num", std::to_string(info.data_num));
  node.put("crc_num", std::to_string(info.crc_num));
  node.put("min_authority_size", std::to_string(info.min_authority_size));
  node.put("degrade_size", std::to_string(info.degrade_size));
  node.put("stripe_unit_size", std::to_string(info.stripe_unit_size));
  node.put("auto_folding", info.folding_size != 0 ? "on" : "off");
  return node;
}

}  // namespace

void Topology::DumpTopologyNotSafe(std::string* out) const {
  std::ostringstream os;
  os << "ID" << std::string(4, ' ') << "TYPE" << std::string(4, ' ') << "NAME"
     << std::string(28, ' ') << "DISK_ID" << std::string(2, ' ') << "STATUS" << std::string(2, ' ')
     << "SIZE" << std::string(16, ' ') << "AVAIL_SIZE" << std::string(8, ' ') << "AVAIL"
     << std::string(2, ' ') << "UTIL" << std::string(8, ' ') << "TOPO_SLA" << std::string(8, ' ')
     << "FRAMEWORK\n";
  for (Bucket* root : GetAllBucketsOfType(kBucketRoot)) {
    DumpTopologyMap(os, root, 4, 0);
    os << "\n";
  }
  if (out != nullptr) {
    *out = os.str();
  } else {
    std::cout << os.str() << std::endl;
  }
}

std::ostream& Topology::DumpTopologyMap(std::ostream& os, Bucket* bucket, int extra,
                                        int indent) const {
  const bool is_disk = bucket->type == kBucketDisk;
  const Disk* disk = is_disk ? static_cast<const Disk*>(bucket) : nullptr;
  const BucketStatistic& stat = bucket->statistic;
  Column(os, std::to_string(bucket->id), "ID", extra);
  Column(os, BucketType2Str(bucket->type), "TYPE", extra);
  os << std::string(static_cast<size_t>(std::max(indent, 0)), ' ');
  Column(os, bucket->name, "NAME", 7 * extra);
  Column(os, is_disk ? std::to_string(disk->disk_id) : "", "DISK_ID", extra / 2);
  Column(os, is_disk ? DiskStatus2Str(disk->status) : "", "STATUS", extra / 2);
  Column(os, std::to_string(stat.capacity), "SIZE", 4 * extra);
  Column(os, std::to_string(stat.available), "AVAIL_SIZE", 2 * extra);
  Column(os, std::to_string(stat.available_pct) + "%", "AVAIL", extra / 2);
  Column(os, std::to_string(stat.util) + "%", "UTIL", 2 * extra);
  switch (bucket->type) {
    case kBucketRoot: {
      const Root* root = static_cast<const Root*>(bucket);
      Column(os, TopoSla2Str(root->topo_sla), "TOPO_SLA", 2 * extra);
      Column(os, root->framework, "FRAMEWORK", extra);
      break;
    }
    case kBucketDisk: {
      QNDiskState state;
      if (links_->FindDiskState(disk->disk_id, &state)) {
        Column(os, ConvertDiskState(state), "STATUS  ", 2 * extra);
        Column(os, disk->disk_type, "DISK_TYPE", extra);
      }
      break;
    }
    default:
      Column(os, "", "STATE", extra);
      break;
  }
  os << "\n";
  if (!is_disk) {
    for (uint32_t child_id : bucket->children) {
      if (Bucket* child = GetBucketByIdNotSafe(bucket->child_type, child_id)) {
        DumpTopologyMap(os, child, extra, indent);
      }
    }
  }
  return os;
}

std::string Topology::DumpTopoIDNotSafe() const {
  std::ostringstream os;
  os << "TOPOLOGY ID" << std::string(8, ' ') << "TOPO_SLA\n";
  for (Bucket* bucket : GetAllBucketsOfType(kBucketRoot)) {
    Column(os, std::to_string(bucket->id), "TOPOLOGY ID", 4);
    Column(os, TopoSla2Str(static_cast<Root*>(bucket)->topo_sla), "TOPO_SLA", 4);
    os << "\n";
  }
  return os.str();
}

void Topology::DumpDiskAddr(std::string* out, bool json) const {
  if (out == nullptr) return;
  std::vector<const Disk*> attached;
  attached.reserve(disks_.size());
  for (const auto& entry : disks_) attached.push_back(&entry.second);
  std::sort(attached.begin(), attached.end(),
            [](const Disk* a, const Disk* b) { return a->disk_id < b->disk_id; });

  std::ostringstream os;
  if (json) {
    ptree disks;
    for (const Disk* disk : attached) {
      ptree node;
      node.put("disk_id", std::to_string(disk->disk_id));
      node.put("address", disk->addr);
      node.put("qna_addr", disk->qna_addr);
      node.put("parent_bucket", std::to_string(disk->parent_id));
      node.put("disk_sn", disk->name);
      node.put("hostname_belong", disk->hostname);
      node.put("disk_type", disk->disk_type);
      node.put("total_meta_size", std::to_string(disk->total_meta_size));
      node.put("avail_meta_size", std::to_string(disk->avail_meta_size));
      disks.push_back(std::make_pair("", node));
    }
    for (const auto& [disk_id, disk] : unattached_disks_) {
      ptree node;
      node.put("disk_id", std::to_string(disk_id));
      node.put("address", disk.addr);
      node.put("qna_addr", disk.qna_addr);
      node.put("parent_bucket", "none");
      node.put("disk_sn", disk.name);
      node.put("hostname_belong", disk.hostname);
      node.put("disk_type", disk.disk_type);
      disks.push_back(std::make_pair("", node));
    }
    ptree doc;
    doc.add_child("Disks", disks);
    boost::property_tree::write_json(os, doc, true);
    *out = os.str();
    return;
  }

  size_t addr_width = 48, agent_width = 48, serial_width = 10, host_width = 15;
  if (!attached.empty()) {
    const Disk& first = *attached.front();
    addr_width = first.addr.size() + 4;
    agent_width = first.qna_addr.size() + 4;
    serial_width = std::max<size_t>(first.name.size() + 4, 10);
    host_width = std::max<size_t>(first.hostname.size() + 4, 15);
  }
  const auto line = [&](const std::string& disk_id, const std::string& addr,
                        const std::string& agent, const std::string& parent,
                        const std::string& serial, const std::string& host,
                        const std::string& type, const std::string& meta,
                        const std::string& meta_avail) {
    Cell(os, disk_id, 10);
    Cell(os, addr, addr_width);
    Cell(os, agent, agent_width);
    Cell(os, parent, 15);
    Cell(os, serial, serial_width);
    Cell(os, host, host_width);
    Cell(os, type, 10);
    Cell(os, meta, 16);
    Cell(os, meta_avail, 16);
    os << "\n";
  };
  line("DISK_ID", "ADDRESS", "QNA_ADDR", "PARENT_BUCKET", "DISK_SN", "HOST_BELONG", "DISK_TYPE",
       "META_SIZE(B)", "META_AVAIL");
  for (const Disk* disk : attached) {
    line(std::to_string(disk->disk_id), disk->addr, disk->qna_addr,
         std::to_string(disk->parent_id), disk->name, disk->hostname, disk->disk_type,
         std::to_string(disk->total_meta_size), MetaAvailPercent(*disk));
  }
  for (const auto& [disk_id, disk] : unattached_disks_) {
    line(std::to_string(disk_id), disk.addr, disk.qna_addr, "None", disk.name, disk.hostname,
         disk.disk_type, "None", "None");
  }
  *out = os.str();
}

void Topology::DumpPolicy(const TopologyArgs& args, std::ostream& os) const {
  if (args.count("topoid") == 0) {
    ptree doc;
    for (Bucket* bucket : GetAllBucketsOfType(kBucketRoot)) {
      const Root* root = static_cast<const Root*>(bucket);
      ptree topo;
      topo.put("topoid", std::to_string(root->id));
      for (const auto& [number, levels] : root->config_strategy) {
        ptree policy;
        policy.put("policy_number", std::to_string(number));
        for (const auto& [level, info] : levels) {
          policy.add_child("level_info_" + std::to_string(level), StrategyNode(level, info));
        }
        topo.add_child("policy_info_" + std::to_string(number), policy);
      }
      doc.add_child("topo_info_" + std::to_string(root->id), topo);
    }
    boost::property_tree::write_json(os, doc, true);
    return;
  }
  const std::optional<int32_t> root_id = ArgAsInt(args, "topoid");
  const Root* root = root_id ? GetRootNotSafe(static_cast<uint32_t>(*root_id)) : nullptr;
  if (root == nullptr) {
    os << "not exist topoid";
    return;
  }
  for (const auto& [number, levels] : root->config_strategy) {
    ptree policy;
    policy.put("policy_number", std::to_string(number));
    for (const auto& [level, info] : levels) {
      policy.add_child("level_info", StrategyNode(level, info));
    }
    boost::property_tree::write_json(os, policy, true);
  }
}

}  // namespace dovex::orvo::store::qn
