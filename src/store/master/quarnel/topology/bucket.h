// The nodes of the failure-domain tree. A bucket refers to its parent and
// children by id only; navigation goes through the tables of Topology, which
// own every bucket by value.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "store/master/quarnel/topology/bucket_statistic.h"
#include "store/master/quarnel/topology/schema_enums_fwd.h"
#include "store/master/quarnel/topology/strategy_info.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

// What every level has. A bare Bucket() has type and child type -1 (Unknown);
// the kinds below set their own type and child type (a disk's child type is
// None). Every bucket starts without a parent (id 0, type -1), with an
// all-zero statistic and no children.
struct Bucket {
  Bucket() = default;
  Bucket(BucketType type, std::string name, uint32_t id, BucketType child_type);
  virtual ~Bucket() = default;
  Bucket(const Bucket&) = default;
  Bucket& operator=(const Bucket&) = default;
  // Declared so that the kinds move (and vectors of them grow) without
  // copying their texts.
  Bucket(Bucket&&) noexcept = default;
  Bucket& operator=(Bucket&&) noexcept = default;

  BucketType type = kBucketUnknown;
  std::string name;  // a disk's is its vdisk uuid
  uint32_t id = 0;   // unique over all levels; 0 names no bucket
  uint32_t parent_id = 0;
  BucketType parent_type = kBucketUnknown;
  BucketStatistic statistic;
  BucketType child_type = kBucketUnknown;  // the level that may hang below
  std::vector<uint32_t> children;          // child ids, in the order they were added
};

// A top of the tree, with its service level and protection strategies.
struct Root : Bucket {
  Root();
  Root(std::string name, uint32_t id, BucketType child_type);

  ::store::PoolSLAType topo_sla;       // 1 (LevelCapacity) by default
  StrategyGroups config_strategy;      // group 0 is the default strategy
  BucketType fault_lvl = kBucketRack;  // the root's failure-domain level
  std::string framework = "x86";       // processor family of its storage nodes
};

// The levels between a root and its racks. They exist as kinds and tables
// only: no operation creates one, so a tree goes from roots to racks.
struct Region : Bucket {
  Region() : Bucket(kBucketRegion, "", 0, kBucketDataCenter) {}
};
struct Datacenter : Bucket {
  Datacenter() : Bucket(kBucketDataCenter, "", 0, kBucketRoom) {}
};
struct Room : Bucket {
  Room() : Bucket(kBucketRoom, "", 0, kBucketRow) {}
};
struct Row : Bucket {
  Row() : Bucket(kBucketRow, "", 0, kBucketRack) {}
};

struct Rack : Bucket {
  Rack() : Rack("", 0) {}
  Rack(std::string name, uint32_t id) : Bucket(kBucketRack, std::move(name), id, kBucketHost) {}
};

struct Host : Bucket {
  Host() : Host("", 0) {}
  Host(std::string name, uint32_t id) : Bucket(kBucketHost, std::move(name), id, kBucketDisk) {}

  std::string ip_addr;
};

// One vdisk.
struct Disk : Bucket {
  Disk() : Disk("", 0) {}
  Disk(std::string uuid, uint32_t bucket_id) : Bucket(kBucketDisk, std::move(uuid), bucket_id, kBucketNone) {}

  DiskStatus status = kDiskOut;
  uint32_t disk_id = 0;         // 0 for none
  std::string addr;             // the storage node's data address of the disk
  std::string qna_addr;         // the agent beside the storage node
  std::string hostname;         // the host the disk says it belongs to
  std::string disk_type = "none";  // media type text
  uint64_t total_meta_size = 0;    // bytes
  uint64_t avail_meta_size = 0;    // bytes
};

// "Disk(disk_id=3, bucket_id=9, hostname=h1, disk_type=hdd, disk_status=IN,
// addr=..., qna_addr=..., uuid=..., total_meta_size=0B, avail_meta_size=0B,
// capacity=0MB, avail_size=0MB)".
std::ostream& operator<<(std::ostream& os, const Disk& disk);

}  // namespace dovex::orvo::store::qn
