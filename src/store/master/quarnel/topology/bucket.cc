/*
 * Builds the common part of a tree node and the root level, and prints a disk as one line of text
 * for logs. The constructors set identity and level but link nothing: parent and children keep
 * their empty defaults until other code fills them in.
 */
#include "store/master/quarnel/topology/bucket.h"

#include <ostream>
#include <utility>

#include "chunk_distribution_map.pb.h"

namespace dovex::orvo::store::qn {

Bucket::Bucket(BucketType type_in, std::string name_in, uint32_t id_in, BucketType child_type_in)
    : type(type_in), name(std::move(name_in)), id(id_in), child_type(child_type_in) {}

Root::Root() : Bucket(kBucketRoot, "", 0, kBucketUnknown), topo_sla(::store::TYPE_CAPACITY) {}

// Unlike the other kinds, a root takes its child level from the caller, because it is not fixed by
// the type.
Root::Root(std::string name_in, uint32_t id_in, BucketType child_type_in)
    : Bucket(kBucketRoot, std::move(name_in), id_in, child_type_in),
      topo_sla(::store::TYPE_CAPACITY) {}

// Units differ within the line: the meta sizes are bytes, the statistic's sizes megabytes.
std::ostream& operator<<(std::ostream& os, const Disk& disk) {
  return os << "Disk(disk_id=" << disk.disk_id << ", bucket_id=" << disk.id
            << ", hostname=" << disk.hostname << ", disk_type=" << disk.disk_type
            << ", disk_status=" << DiskStatus2Str(disk.status) << ", addr=" << disk.addr
            << ", qna_addr=" << disk.qna_addr << ", uuid=" << disk.name
            << ", total_meta_size=" << disk.total_meta_size << "B"
            << ", avail_meta_size=" << disk.avail_meta_size << "B"
            << ", capacity=" << disk.statistic.capacity << "MB"
            << ", avail_size=" << disk.statistic.available << "MB)";
}

}  // namespace dovex::orvo::store::qn
