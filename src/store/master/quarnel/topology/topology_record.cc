/*
 * Converts the topology to and from its stored protobuf record. Encoding walks the levels from
 * roots to disks and adds each bucket to the list of its kind, then serializes the whole. Reading
 * goes through TopologyRecordReader: Parse comes first and fills the header, then LoadUpperLevels
 * stages roots, racks and hosts, and LoadDisks stages the disks one range at a time. Loading moves
 * the texts out of the parsed record, so each part of it can be loaded only once per Parse.
 */
#include "store/master/quarnel/topology/topology_record.h"

#include <algorithm>
#include <sstream>

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "orvo_log.h"
#include "store/master/common/stored_record.h"
#include "store/master/quarnel/topology/strategy_record.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_staging.h"

namespace dovex::orvo::store::qn {
namespace stored_record {
namespace {

using ::master_etcd::PTopology;

// Goes through int32_t so that a negative value survives the round trip: -1 is stored as
// 4294967295 and read back as -1. The number is not checked against the known levels.
BucketType AsType(uint32_t stored) { return static_cast<BucketType>(static_cast<int32_t>(stored)); }
uint32_t AsStored(BucketType type) { return static_cast<uint32_t>(static_cast<int32_t>(type)); }

// ---- writing ----

void SaveIdAllocator(const BucketIdAllocator& allocator, PTopology* record) {
  record->set_max_bucket_id(allocator.GetMaxBucketId());
  record->set_max_disk_id(allocator.GetMaxDiskId());
}

// The name is stored in the field `uuid`, and the loaders take it from there. Children and
// capacity figures are not stored; of the tree's links the record keeps only the parent id and
// type that racks, hosts and disks write.
void SaveBucketPart(const Bucket& bucket, ::master_etcd::PBucket* out) {
  out->set_type(AsStored(bucket.type));
  out->set_uuid(bucket.name);
  out->set_id(bucket.id);
}

void SaveStrategyGroup(const Root& root, ::master_etcd::PRoot* out) {
  for (const auto& [number, levels] : root.config_strategy) {
    ::master_etcd::PStrategyGroup* group = out->add_strategy_groups();
    group->set_number(static_cast<uint32_t>(number));
    // The map's key is not written. LoadStrategyGroup rebuilds it from info.level, so key and
    // info.level must agree or the strategy comes back under another level.
    for (const auto& [level, info] : levels) {
      StrategyToRecord(info, group->add_strategy_infos());
      QN_LOG(debug) << "policy_number=" << number << "Strategy info: " << info;
    }
  }
}

// One line per record, however many buckets it holds.
void LogEncoded(const PTopology& record, size_t bytes) {
  // Strategy groups hang below the roots, so their total has to be summed; the other counts are
  // list sizes.
  int strategy_groups = 0;
  for (const auto& root : record.roots_map()) strategy_groups += root.strategy_groups_size();
  QN_LOG(info) << "Topology record of version " << record.version() << " encoded: "
               << record.roots_map_size() << " roots with " << strategy_groups
               << " strategy groups, " << record.racks_map_size() << " racks, "
               << record.hosts_map_size() << " hosts, " << record.disks_map_size() << " disks, "
               << bytes << " bytes";
}

void SaveRoot(const Root& root, PTopology* record) {
  ::master_etcd::PRoot* stored = record->add_roots_map();
  stored->set_topo_sla(static_cast<uint32_t>(root.topo_sla));
  stored->set_fault_lvl(AsStored(root.fault_lvl));
  stored->set_child_type(AsStored(root.child_type));
  SaveBucketPart(root, stored->mutable_bucket());
  stored->set_framework(root.framework);
  SaveStrategyGroup(root, stored);
}

void SaveRack(const Rack& rack, PTopology* record) {
  ::master_etcd::PRack* stored = record->add_racks_map();
  SaveBucketPart(rack, stored->mutable_bucket());
  stored->set_parent_id(rack.parent_id);
  stored->set_parent_type(AsStored(rack.parent_type));
  stored->set_child_type(AsStored(rack.child_type));
}

void SaveHost(const Host& host, PTopology* record) {
  ::master_etcd::PHost* stored = record->add_hosts_map();
  SaveBucketPart(host, stored->mutable_bucket());
  stored->set_ip_addr(host.ip_addr);
  stored->set_parent_id(host.parent_id);
  stored->set_parent_type(AsStored(host.parent_type));
  stored->set_child_type(AsStored(host.child_type));
}

void SaveDisk(const Disk& disk, PTopology* record) {
  ::master_etcd::PDisk* stored = record->add_disks_map();
  SaveBucketPart(disk, stored->mutable_bucket());
  stored->set_status(static_cast<uint32_t>(disk.status));
  stored->set_disk_id(disk.disk_id);
  stored->set_addr(disk.addr);
  stored->set_parent_id(disk.parent_id);
  stored->set_parent_type(AsStored(disk.parent_type));
  stored->set_qna_addr(disk.qna_addr);
}

// One entry in the list of its kind; buckets of the other levels add nothing.
void SaveBucket(const Bucket& bucket, PTopology* record) {
  // The casts are unchecked and rely on `type` naming the class the bucket was built as.
  switch (bucket.type) {
    case kBucketRoot:
      SaveRoot(static_cast<const Root&>(bucket), record);
      break;
    case kBucketRack:
      SaveRack(static_cast<const Rack&>(bucket), record);
      break;
    case kBucketHost:
      SaveHost(static_cast<const Host&>(bucket), record);
      break;
    case kBucketDisk:
      SaveDisk(static_cast<const Disk&>(bucket), record);
      break;
    default:
      break;
  }
}

// ---- reading: the record is the caller's own, so its texts move into the
// staged buckets ----

// The maxima as the record holds them; the caller sets the allocator to them
// once the tree is built.
void LoadIdAllocator(const PTopology& record, TopologyRecordHeader* header) {
  header->max_bucket_id = record.max_bucket_id();
  header->max_disk_id = record.max_disk_id();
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
    // With two groups numbered 3 the second is dropped here, although its levels have already been
    // logged above.
    root.config_strategy.emplace(static_cast<int32_t>(group.number()), std::move(levels));
  }
}

// Empties the texts of the stored roots: after it the record holds no dependable names or
// frameworks for them. A stored root without a bucket part gets an empty name and id 0, since
// mutable_bucket creates the missing part.
void LoadRoots(PTopology& record, TopologyStaging* staged) {
  staged->roots.clear();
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
}

void LoadRacks(PTopology& record, TopologyStaging* staged) {
  staged->racks.clear();
  staged->racks.reserve(record.racks_map_size());
  for (auto& stored : *record.mutable_racks_map()) {
    // The reference is good for this round only, as the next emplace_back may move the elements;
    // the reserve above merely spares the copying.
    Rack& rack = staged->racks.emplace_back(std::move(*stored.mutable_bucket()->mutable_uuid()),
                                            stored.bucket().id());
    rack.parent_id = stored.parent_id();
    rack.parent_type = AsType(stored.parent_type());
    rack.child_type = AsType(stored.child_type());
  }
}

void LoadHosts(PTopology& record, TopologyStaging* staged) {
  staged->hosts.clear();
  staged->hosts.reserve(record.hosts_map_size());
  for (auto& stored : *record.mutable_hosts_map()) {
    Host& host = staged->hosts.emplace_back(std::move(*stored.mutable_bucket()->mutable_uuid()),
                                            stored.bucket().id());
    host.ip_addr = std::move(*stored.mutable_ip_addr());
    host.parent_id = stored.parent_id();
    host.parent_type = AsType(stored.parent_type());
    host.child_type = AsType(stored.child_type());
  }
}

// A disk stored without an agent address gets its data address as agent
// address.
void LoadDisks(PTopology& record, size_t first, size_t count, TopologyStaging* staged) {
  // Cleared before the range test, so a range past the end gives an empty list and not the disks
  // of the previous batch.
  staged->disks.clear();
  // The last batch is cut to what is left: of 2500 disks, first 2000 and count 1000 give end 2500
  // and load 500.
  const size_t end = std::min(first + count, static_cast<size_t>(record.disks_map_size()));
  if (first >= end) return;
  staged->disks.reserve(end - first);
  for (size_t i = first; i < end; ++i) {
    ::master_etcd::PDisk& stored = *record.mutable_disks_map(static_cast<int>(i));
    Disk& disk = staged->disks.emplace_back(std::move(*stored.mutable_bucket()->mutable_uuid()),
                                            stored.bucket().id());
    disk.status = static_cast<DiskStatus>(stored.status());
    disk.disk_id = stored.disk_id();
    // Must run before `addr` is moved out below: the fallback copies the data address, and after
    // the move it would copy a string with nothing dependable in it.
    disk.qna_addr =
        stored.qna_addr().empty() ? stored.addr() : std::move(*stored.mutable_qna_addr());
    disk.addr = std::move(*stored.mutable_addr());
    disk.parent_id = stored.parent_id();
    disk.parent_type = AsType(stored.parent_type());
  }
}

// The roots, racks and hosts; the disks follow in batches (LoadDisks).
void LoadBuckets(PTopology& record, TopologyStaging* staged) {
  LoadRoots(record, staged);
  LoadRacks(record, staged);
  LoadHosts(record, staged);
  // Drops disks left from an earlier use, so that the staging holds nothing but this record's
  // upper levels.
  staged->disks.clear();
}

}  // namespace
}  // namespace stored_record

// Takes no lock itself, and the buckets are read through pointers into the tree, so the topology
// must not change during the call. *out is usable only when the result is kTopoOk.
TopoErr EncodeTopologyRecord(const Topology& topology, std::string* out) {
  QN_LOG(debug) << "EncodeTopology start";
  ::master_etcd::PTopology record;
  record.set_version(topology.version());
  out->clear();
  stored_record::SaveIdAllocator(topology.allocator(), &record);
  // Relies on consecutive BucketType values from root to disk. Each kind has its own list in the
  // record, so the order of the levels does not show there; the order within a list is that of
  // GetAllBucketsOfType.
  for (int level = kBucketRoot; level <= kBucketDisk; ++level) {
    const auto type = static_cast<BucketType>(level);
    if (topology.CountBuckets(type) == 0) continue;
    for (const Bucket* bucket : topology.GetAllBucketsOfType(type)) {
      stored_record::SaveBucket(*bucket, &record);
    }
  }
  // Protobuf refuses, among others, a message whose encoding exceeds 2 GiB.
  if (!record.SerializeToString(out)) {
    QN_LOG(error) << "EncodeTopology: SerializeToString failed";
    return kTopoEncodeFailed;
  }
  stored_record::LogEncoded(record, out->size());
  return kTopoOk;
}

TopologyRecordReader::TopologyRecordReader()
    : record_(std::make_unique<::master_etcd::PTopology>()) {}

// Defined here, where PTopology is a complete type, which the unique_ptr needs to delete it.
TopologyRecordReader::~TopologyRecordReader() = default;

// Has to succeed before the other methods are used, as they read record_. On failure header_ keeps
// its former values.
TopoErr TopologyRecordReader::Parse(const std::string& value, std::string* wrong) {
  QN_LOG(debug) << "DecodeTopology: start ";
  if (!DecodeAsWritten(value, "topology record", record_.get(), wrong)) return kTopoDecodeFailed;
  header_.version = record_->version();
  stored_record::LoadIdAllocator(*record_, &header_);
  return kTopoOk;
}

// Also clears the staged disks, so it belongs before the first LoadDisks into the same staging.
void TopologyRecordReader::LoadUpperLevels(TopologyStaging* staged) {
  stored_record::LoadBuckets(*record_, staged);
}

size_t TopologyRecordReader::DiskCount() const {
  return static_cast<size_t>(record_->disks_map_size());
}

// `index` must be below DiskCount(), which is not tested here. Ids are not moved out by LoadDisks,
// so they can be read before or after the disks are loaded.
uint32_t TopologyRecordReader::DiskBucketId(size_t index) const {
  return record_->disks_map(static_cast<int>(index)).bucket().id();
}

uint32_t TopologyRecordReader::DiskId(size_t index) const {
  return record_->disks_map(static_cast<int>(index)).disk_id();
}

// Replaces the staged disks on each call, so a batch must be used before the next one is loaded.
// Ranges must not overlap: a disk loaded a second time would come without its name and addresses.
void TopologyRecordReader::LoadDisks(size_t first, size_t count, TopologyStaging* staged) {
  stored_record::LoadDisks(*record_, first, count, staged);
}

}  // namespace dovex::orvo::store::qn
