// The values of buckets beside their names and addresses: a root's service
// level, fault level and framework, the level a bucket holds below it, a
// disk's capacity figures. One check each, whether the console, a storage
// node's report or a topology file gives the value.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/master/quarnel/topology/bucket_statistic.h"
#include "store/master/quarnel/topology/schema_enums_fwd.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

// A service level a root may have ("root add --sla"): one Str2TopoSla knows.
bool IsServiceLevel(::store::PoolSLAType sla);
// A level a root's shards may be spread over, as the placement policies
// offer them: Rack, Host or Disk.
bool IsFaultLevel(BucketType level);
// A level a bucket may hold below it ("--ctype"): any level of the tree.
bool IsChildLevel(BucketType level);
// A processor family a root's storage nodes may have ("topo framework
// --type"): "x86" or "arm".
bool IsFramework(std::string_view text);

// The largest capacity or available size of a disk, in MiB: what a storage
// node's report of 2^64 - 1 bytes gives.
inline constexpr uint64_t kMaxDiskMiB = UINT64_MAX / kBytesPerMiB;

}  // namespace dovex::orvo::store::qn
