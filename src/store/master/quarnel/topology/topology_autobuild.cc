// Topology: moving unattached disks into the tree, and the automatic default
// tree over them.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "common/peer_text.h"
#include "orvo_log.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

// Hands out the parents of one kind of bucket in turn, in creation order.
class ParentRotation {
 public:
  ParentRotation(const std::vector<uint32_t>* parents, BucketType type)
      : parents_(parents), type_(type) {}

  bool empty() const { return parents_->empty(); }
  BucketType type() const { return type_; }
  uint32_t Next() {
    if (next_ >= parents_->size()) next_ = 0;
    return (*parents_)[next_++];
  }

 private:
  const std::vector<uint32_t>* parents_;
  BucketType type_;
  size_t next_ = 0;
};

// Names shown in the one log line of a build that leaves vdisks waiting.
constexpr size_t kShownRefusedNames = 8;

void LogRefusedNames(const std::vector<std::string>& names, size_t waiting) {
  if (names.empty()) return;
  std::ostringstream shown;
  for (size_t i = 0; i < names.size() && i < kShownRefusedNames; ++i) {
    shown << (i == 0 ? "" : ", ") << common::PeerText{names[i]};
  }
  if (names.size() > kShownRefusedNames) {
    shown << " and " << names.size() - kShownRefusedNames << " more";
  }
  QN_LOG(warning) << "autobuild leaves " << waiting
                  << " vdisks waiting: their host names or uuids are other buckets' names: "
                  << shown.str();
}

}  // namespace

TopoErr Topology::AttachUnattachedDisk(uint32_t disk_id, uint32_t parent_id,
                                       BucketType parent_type) {
  const Disk copy = GetUnusedVdisk(disk_id);
  if (copy.id == 0) return kTopoDiskNotFound;
  RemoveFromUnusedSetByDiskID(disk_id);
  const TopoErr result = AddDisk(parent_id, parent_type, copy);
  if (result == kTopoOk) return kTopoOk;
  // Never lose the disk: back to the unattached table as it was.
  if (result == kTopoDiskAlreadyMapped || result == kTopoDiskNotFound) RemoveDisk(copy.id);
  CreateDisk(copy.name, copy.id, copy.disk_id, copy.addr, copy.qna_addr, copy.hostname,
             copy.disk_type);
  return result;
}

void Topology::AutoBuildTopology(uint32_t root_count, uint32_t rack_count) {
  // Every name the tree holds, with the build's own as it adds them: looked
  // up once per bucket made, however large the tree.
  std::unordered_set<std::string> upper_names;
  for (const auto& [id, root] : roots_) upper_names.insert(root.name);
  for (const auto& [id, rack] : racks_) upper_names.insert(rack.name);
  for (const auto& [id, host] : hosts_) upper_names.insert(host.name);
  const auto taken = [this, &upper_names](const std::string& name) {
    return upper_names.count(name) != 0 || disk_names_.count(name) != 0;
  };
  // `prefix` and `id`, with "-2", "-3", ... added while the name is taken;
  // the name is taken from then on.
  const auto free_name = [&taken, &upper_names](const char* prefix, uint32_t id) {
    const std::string base = prefix + std::to_string(id);
    std::string name = base;
    for (uint32_t n = 2; taken(name); ++n) name = base + "-" + std::to_string(n);
    upper_names.insert(name);
    return name;
  };
  // Host names reported by the waiting disks, each once, in name order.
  std::map<std::string, uint32_t> host_by_name;
  for (const auto& [disk_id, disk] : unattached_disks_) {
    if (!disk.hostname.empty()) host_by_name.emplace(disk.hostname, 0);
  }

  std::vector<uint32_t> root_ids;
  for (uint32_t i = 0; i < root_count; ++i) {
    const uint32_t id = AllocateBucketId();
    root_ids.push_back(id);
    Root root(free_name("root", id), id, rack_count != 0 ? kBucketRack : kBucketHost);
    root.topo_sla = ::store::TYPE_CAPACITY;
    root.fault_lvl = kBucketRack;
    root.framework = "x86";
    AddRoot(root);
  }

  std::vector<uint32_t> rack_ids;
  ParentRotation rack_parents(&root_ids, kBucketRoot);
  for (uint32_t i = 0; i < rack_count && !rack_parents.empty(); ++i) {
    const uint32_t id = AllocateBucketId();
    rack_ids.push_back(id);
    AddRack(rack_parents.Next(), kBucketRoot, Rack(free_name("rack", id), id));
  }

  const std::vector<uint32_t>* host_parent_ids = rack_count != 0 ? &rack_ids : &root_ids;
  const BucketType host_parent_type = rack_count != 0 ? kBucketRack : kBucketRoot;
  ParentRotation named_host_parents(host_parent_ids, host_parent_type);
  if (named_host_parents.empty()) return;
  // A host name that is already another bucket's (a waiting vdisk's uuid
  // included) makes no second bucket of that name.
  std::vector<std::string> refused_names;
  for (auto& [name, host_id] : host_by_name) {
    if (taken(name)) {
      refused_names.push_back(name);
      continue;
    }
    upper_names.insert(name);
    host_id = AllocateBucketId();
    AddHost(named_host_parents.Next(), host_parent_type, Host(name, host_id));
  }
  // A waiting vdisk stays waiting when its host name was refused, or when
  // its own uuid is a root's, rack's or host's name.
  std::unordered_set<uint32_t> left;
  for (const auto& [disk_id, disk] : unattached_disks_) {
    const bool host_refused = !disk.hostname.empty() && host_by_name.at(disk.hostname) == 0;
    if (!host_refused && upper_names.count(disk.name) == 0) continue;
    left.insert(disk_id);
    if (!host_refused) refused_names.push_back(disk.name);
  }
  LogRefusedNames(refused_names, left.size());
  const auto refused = [&left](uint32_t disk_id) { return left.count(disk_id) != 0; };
  for (uint32_t disk_id : UnattachedDiskIds()) {
    if (refused(disk_id)) continue;
    const Disk& disk = unattached_disks_.at(disk_id);
    if (disk.hostname.empty()) {
      QN_LOG(info) << "disk_id: " << disk_id << " don't have hostname";
      continue;
    }
    AttachUnattachedDisk(disk_id, host_by_name.at(disk.hostname), kBucketHost);
  }

  // The rest, one host per agent address.
  std::set<std::string> agents;
  for (const auto& [disk_id, disk] : unattached_disks_) {
    if (!refused(disk_id)) agents.insert(disk.qna_addr);
  }
  std::map<std::string, uint32_t> host_by_agent;
  ParentRotation agent_host_parents(host_parent_ids, host_parent_type);
  for (const std::string& agent : agents) {
    const uint32_t id = AllocateBucketId();
    Host host(free_name("host", id), id);
    host.ip_addr = agent;
    AddHost(agent_host_parents.Next(), host_parent_type, host);
    host_by_agent.emplace(agent, id);
  }
  for (uint32_t disk_id : UnattachedDiskIds()) {
    if (refused(disk_id)) continue;
    const uint32_t host_id = host_by_agent.at(unattached_disks_.at(disk_id).qna_addr);
    AttachUnattachedDisk(disk_id, host_id, kBucketHost);
  }
}

}  // namespace dovex::orvo::store::qn
