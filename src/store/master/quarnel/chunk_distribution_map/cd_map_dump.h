#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

namespace store {
class ShardInfo;
}  // namespace store

namespace dovex::orvo::store::qn {

// One shard set of the "cdmap dump" report, one position per shard index:
// count 6 with (0, vdisk 11), (1, vdisk 4), (3, vdisk 27) gives
// "[11,4,-,27,-,-] " (with the blank); an empty set or a count of 0 gives
// "[]". A shard index not below `count` is a failed check.
// The "cdmap dump" report of a pool's served map, `served` (its client map
// serialised; null for a pool whose map was never served: the first line
// alone): the pool with its protection levels, one line per PG with its
// shard sets, one line per vdisk.
void DumpServedCDMap(const std::string* served, std::ostream& os);

std::string ShardPrint(uint32_t count,
                       const google::protobuf::RepeatedPtrField<::store::ShardInfo>& set);

}  // namespace dovex::orvo::store::qn
