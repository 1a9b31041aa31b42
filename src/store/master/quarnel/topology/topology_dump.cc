// Topology: the text and JSON dumps operators read.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>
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

// A tree row of a rack, host or disk with a short name takes about 130
// bytes; enough is reserved that a tree's dump grows its text once.
constexpr size_t kTreeRowBytes = 150;

// The rows of the tree table (labels and widths as Column), each built in a
// reused buffer and appended whole: a large tree has a hundred thousand rows
// of a dozen fields.
class TreeTable {
 public:
  TreeTable(const Topology& topology, std::string* out) : topology_(topology), out_(out) {}

  // The rows of `bucket` and everything below it.
  void AddRows(const Bucket& bucket, int extra, int indent) {
    const bool is_disk = bucket.type == kBucketDisk;
    const Disk* disk = is_disk ? static_cast<const Disk*>(&bucket) : nullptr;
    const std::string type = BucketType2Str(bucket.type);
    std::string status;
    std::string_view tail[2];
    std::string sla;
    switch (bucket.type) {
      case kBucketRoot: {
        const Root& root = static_cast<const Root&>(bucket);
        sla = TopoSla2Str(root.topo_sla);
        tail[0] = sla;
        tail[1] = root.framework;
        break;
      }
      case kBucketDisk: {
        status = DiskStatus2Str(disk->status);
        QNDiskState state;
        if (topology_.links()->FindDiskState(disk->disk_id, &state)) {
          tail[0] = ConvertDiskState(state);
          tail[1] = disk->disk_type;
        }
        break;
      }
      default:
        break;
    }
    const size_t indent_blanks = static_cast<size_t>(std::max(indent, 0));
    // Every field at its widest: its label, its extra and two blanks besides
    // its value; numbers take at most 21 characters.
    const size_t room = 16 * (12 + static_cast<size_t>(std::max(extra, 0))) + 12 * 24 +
                        indent_blanks + type.size() + bucket.name.size() + status.size() +
                        tail[0].size() + tail[1].size();
    if (row_.size() < room) row_.resize(room);
    end_ = &row_[0];
    const BucketStatistic& stat = bucket.statistic;
    Number(bucket.id, "ID", extra, "");
    Column(type, "TYPE", extra);
    Blanks(indent_blanks);
    Column(bucket.name, "NAME", 7 * extra);
    if (is_disk) {
      Number(disk->disk_id, "DISK_ID", extra / 2, "");
    } else {
      Column("", "DISK_ID", extra / 2);
    }
    Column(status, "STATUS", extra / 2);
    Number(stat.capacity, "SIZE", 4 * extra, "");
    Number(stat.available, "AVAIL_SIZE", 2 * extra, "");
    Number(stat.available_pct, "AVAIL", extra / 2, "%");
    Number(stat.util, "UTIL", 2 * extra, "%");
    if (bucket.type == kBucketRoot) {
      Column(tail[0], "TOPO_SLA", 2 * extra);
      Column(tail[1], "FRAMEWORK", extra);
    } else if (is_disk) {
      if (!tail[0].empty()) {
        Column(tail[0], "STATUS  ", 2 * extra);
        Column(tail[1], "DISK_TYPE", extra);
      }
    } else {
      Column("", "STATE", extra);
    }
    *end_++ = '\n';
    out_->append(row_.data(), static_cast<size_t>(end_ - row_.data()));
    if (is_disk) return;
    for (uint32_t child_id : bucket.children) {
      if (const Bucket* child = topology_.GetBucketByIdNotSafe(bucket.child_type, child_id)) {
        AddRows(*child, extra, indent);
      }
    }
  }

 private:
  void Blanks(size_t n) {
    std::memset(end_, ' ', n);
    end_ += n;
  }
  void Column(std::string_view value, std::string_view label, int extra) {
    const size_t width = label.size() + static_cast<size_t>(extra);
    Blanks(value.size() >= width ? 2 : width - value.size());
    std::memcpy(end_, value.data(), value.size());
    end_ += value.size();
  }
  // A decimal value followed by `unit`.
  void Number(int64_t value, std::string_view label, int extra, std::string_view unit) {
    char digits[24];
    char* end = std::to_chars(digits, digits + 21, value).ptr;
    std::memcpy(end, unit.data(), unit.size());
    end += unit.size();
    Column(std::string_view(digits, static_cast<size_t>(end - digits)), label, extra);
  }

  const Topology& topology_;
  std::string* out_;
  std::string row_;  // the row being built
  char* end_ = nullptr;
};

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
  std::string text =
      "ID" + std::string(4, ' ') + "TYPE" + std::string(4, ' ') + "NAME" + std::string(28, ' ') +
      "DISK_ID" + std::string(2, ' ') + "STATUS" + std::string(2, ' ') + "SIZE" +
      std::string(16, ' ') + "AVAIL_SIZE" + std::string(8, ' ') + "AVAIL" + std::string(2, ' ') +
      "UTIL" + std::string(8, ' ') + "TOPO_SLA" + std::string(8, ' ') + "FRAMEWORK\n";
  // One growth of the text instead of a doubling every few thousand rows:
  // the tree of a large cluster dumps to tens of megabytes.
  const size_t buckets = roots_.size() + racks_.size() + hosts_.size() + disks_.size();
  text.reserve(text.size() + (buckets + roots_.size()) * kTreeRowBytes);
  TreeTable table(*this, &text);
  for (Bucket* root : GetAllBucketsOfType(kBucketRoot)) {
    table.AddRows(*root, 4, 0);
    text += '\n';
  }
  if (out != nullptr) {
    *out = std::move(text);
  } else {
    std::cout << text << std::endl;
  }
}

std::ostream& Topology::DumpTopologyMap(std::ostream& os, Bucket* bucket, int extra,
                                        int indent) const {
  std::string rows;
  TreeTable(*this, &rows).AddRows(*bucket, extra, indent);
  return os << rows;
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
  const std::optional<uint32_t> root_id = ArgAsId(args, "topoid");
  const Root* root = root_id ? GetRootNotSafe(*root_id) : nullptr;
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
