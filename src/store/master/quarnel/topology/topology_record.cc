#include "store/master/quarnel/topology/topology_record.h"

#include <sstream>

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/topology/strategy_record.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_staging.h"

namespace dovex::orvo::store::qn {
namespace {

BucketType AsType(uint32_t stored) { return static_cast<BucketType>(static_cast<int32_t>(stored)); }
uint32_t AsStored(BucketType type) { return static_cast<uint32_t>(static_cast<int32_t>(type)); }

void SaveBucketPart(const Bucket& bucket, ::master_etcd::PBucket* out) {
  out->set_type(AsStored(bucket.type));
  out->set_uuid(bucket.name);
  out->set_id(bucket.id);
}

void SaveStrategyGroup(const Root& root, ::master_etcd::PRoot* out) {
  for (const auto& [number, levels] : root.config_strategy) {
    ::master_etcd::PStrategyGroup* group = out->add_strategy_groups();
    group->set_number(static_cast<uint32_t>(number));
    for (const auto& [level, info] : levels) {
      StrategyToRecord(info, group->add_strategy_infos());
      QN_LOG(debug) << "policy_number=" << number << "Strategy info: " << info;
    }
  }
  QN_LOG(info) << "StrategyGroup save success";
}

// The first strategy of a level and the first group of a number win.
void LoadStrategyGroup(Root& root, const ::master_etcd::PRoot& stored) {
  QN_LOG(info) << "StrategyGroup size=" << stored.strategy_groups_size();
  for (const auto& group : stored.strategy_groups()) {
    StrategyLevels levels;
    for (const auto& stored_info : group.strategy_infos()) {
      const StrategyInfo info = StrategyFromRecord(stored_info);
      levels.emplace(info.level, info);
      QN_LOG(info) << "policy_num=" << group.number() << ", level info: " << info;
    }
    root.config_strategy.emplace(static_cast<int32_t>(group.number()), std::move(levels));
  }
}

}  // namespace

TopoErr EncodeTopologyRecord(const Topology& topology, std::string* out) {
  QN_LOG(debug) << "EncodeTopology start";
  ::master_etcd::PTopology record;
  record.set_version(topology.version());
  out->clear();
  record.set_max_bucket_id(topology.allocator().GetMaxBucketId());
  record.set_max_disk_id(topology.allocator().GetMaxDiskId());
  if (topology.CountBuckets(kBucketRoot) != 0) {
    for (Bucket* bucket : topology.GetAllBucketsOfType(kBucketRoot)) {
      const Root& root = *static_cast<const Root*>(bucket);
      ::master_etcd::PRoot* stored = record.add_roots_map();
      stored->set_topo_sla(static_cast<uint32_t>(root.topo_sla));
      stored->set_fault_lvl(AsStored(root.fault_lvl));
      stored->set_child_type(AsStored(root.child_type));
      SaveBucketPart(root, stored->mutable_bucket());
      stored->set_framework(root.framework);
      SaveStrategyGroup(root, stored);
    }
  }
  if (topology.CountBuckets(kBucketRack) != 0) {
    for (Bucket* rack : topology.GetAllBucketsOfType(kBucketRack)) {
      ::master_etcd::PRack* stored = record.add_racks_map();
      SaveBucketPart(*rack, stored->mutable_bucket());
      stored->set_parent_id(rack->parent_id);
      stored->set_parent_type(AsStored(rack->parent_type));
      stored->set_child_type(AsStored(rack->child_type));
    }
  }
  if (topology.CountBuckets(kBucketHost) != 0) {
    for (Bucket* bucket : topology.GetAllBucketsOfType(kBucketHost)) {
      const Host& host = *static_cast<const Host*>(bucket);
      ::master_etcd::PHost* stored = record.add_hosts_map();
      SaveBucketPart(host, stored->mutable_bucket());
      stored->set_ip_addr(host.ip_addr);
      stored->set_parent_id(host.parent_id);
      stored->set_parent_type(AsStored(host.parent_type));
      stored->set_child_type(AsStored(host.child_type));
    }
  }
  if (topology.CountBuckets(kBucketDisk) != 0) {
    for (Bucket* bucket : topology.GetAllBucketsOfType(kBucketDisk)) {
      const Disk& disk = *static_cast<const Disk*>(bucket);
      ::master_etcd::PDisk* stored = record.add_disks_map();
      SaveBucketPart(disk, stored->mutable_bucket());
      stored->set_status(static_cast<uint32_t>(disk.status));
      stored->set_disk_id(disk.disk_id);
      stored->set_addr(disk.addr);
      stored->set_parent_id(disk.parent_id);
      stored->set_parent_type(AsStored(disk.parent_type));
      stored->set_qna_addr(disk.qna_addr);
    }
  }
  if (!record.SerializeToString(out)) {
    QN_LOG(error) << "EncodeTopology: SerializeToString failed";
    return kTopoEncodeFailed;
  }
  return kTopoOk;
}

TopoErr DecodeTopologyRecord(const std::string& value, TopologyRecordHeader* header,
                             TopologyStaging* staged) {
  QN_LOG(debug) << "DecodeTopology: start ";
  ::master_etcd::PTopology record;
  if (!record.ParseFromString(value)) {
    QN_LOG(error) << "DecodeTopology: ParseFromString error, string is: " << value;
    return kTopoDecodeFailed;
  }
  header->version = record.version();
  header->max_bucket_id = record.max_bucket_id();
  header->max_disk_id = record.max_disk_id();
  staged->Clear();
  // The record is ours alone: its texts move into the staged buckets.
  staged->roots.reserve(record.roots_map_size());
  for (auto& stored : *record.mutable_roots_map()) {
    Root root(std::move(*stored.mutable_bucket()->mutable_uuid()), stored.bucket().id(),
              AsType(stored.child_type()));
    root.topo_sla = static_cast<::store::PoolSLAType>(stored.topo_sla());
    root.fault_lvl = AsType(stored.fault_lvl());
    root.framework = std::move(*stored.mutable_framework());
    LoadStrategyGroup(root, stored);
    staged->roots.push_back(std::move(root));
  }
  staged->racks.reserve(record.racks_map_size());
  for (auto& stored : *record.mutable_racks_map()) {
    Rack& rack = staged->racks.emplace_back(std::move(*stored.mutable_bucket()->mutable_uuid()),
                                            stored.bucket().id());
    rack.parent_id = stored.parent_id();
    rack.parent_type = AsType(stored.parent_type());
    rack.child_type = AsType(stored.child_type());
  }
  staged->hosts.reserve(record.hosts_map_size());
  for (auto& stored : *record.mutable_hosts_map()) {
    Host& host = staged->hosts.emplace_back(std::move(*stored.mutable_bucket()->mutable_uuid()),
                                            stored.bucket().id());
    host.ip_addr = std::move(*stored.mutable_ip_addr());
    host.parent_id = stored.parent_id();
    host.parent_type = AsType(stored.parent_type());
    host.child_type = AsType(stored.child_type());
  }
  staged->disks.reserve(record.disks_map_size());
  for (auto& stored : *record.mutable_disks_map()) {
    Disk& disk = staged->disks.emplace_back(std::move(*stored.mutable_bucket()->mutable_uuid()),
                                            stored.bucket().id());
    disk.status = static_cast<DiskStatus>(stored.status());
    disk.disk_id = stored.disk_id();
    disk.qna_addr = stored.qna_addr().empty() ? stored.addr() : std::move(*stored.mutable_qna_addr());
    disk.addr = std::move(*stored.mutable_addr());
    disk.parent_id = stored.parent_id();
    disk.parent_type = AsType(stored.parent_type());
  }
  return kTopoOk;
}

}  // namespace dovex::orvo::store::qn
