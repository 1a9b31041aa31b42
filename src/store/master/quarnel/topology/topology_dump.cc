// Topology: the text and JSON dumps operators read.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <utility>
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
  // "TOPO_SLA" with extra 4 gives width 12: a 1-character value gets 11 blanks, a 12-character one
  // gets 2 and runs past the column. The comparison comes before the subtraction because size_t
  // would wrap around.
  const size_t width = label.size() + static_cast<size_t>(extra);
  os << std::string(value.size() >= width ? 2 : width - value.size(), ' ') << value;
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
  // Only whether folding_size is non-zero is shown, not the size itself.
  node.put("auto_folding", info.folding_size != 0 ? "on" : "off");
  return node;
}

}  // namespace

std::string Topology::DumpTopoIDNotSafe() const {
  std::ostringstream os;
  // The 8 blanks match the rows' two extras of 4: the columns end at 15 and 27, and the header is
  // 11 + 8 + 8 = 27 characters long.
  os << "TOPOLOGY ID" << std::string(8, ' ') << "TOPO_SLA\n";
  for (Bucket* bucket : GetAllBucketsOfType(kBucketRoot)) {
    Column(os, std::to_string(bucket->id), "TOPOLOGY ID", 4);
    Column(os, TopoSla2Str(static_cast<Root*>(bucket)->topo_sla), "TOPO_SLA", 4);
    os << "\n";
  }
  return os.str();
}

// Without "topoid" the output is one JSON document holding every root, with the ids and numbers in
// the keys. With it, each policy of that root is a document of its own, so two policies give two
// documents in a row, and a root without policies writes nothing.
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
  // An argument that yields no id and an id that matches no root end in the same plain text, which
  // is not JSON.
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
      // The key repeats for each level: add_child appends where put_child would replace the
      // earlier node. A reader that keeps one member per key sees a single level; the "level"
      // value inside tells them apart.
      policy.add_child("level_info", StrategyNode(level, info));
    }
    boost::property_tree::write_json(os, policy, true);
  }
}

}  // namespace dovex::orvo::store::qn
