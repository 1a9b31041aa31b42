#pragma once

#include <cstdint>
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
std::string ShardPrint(uint32_t count,
                       const google::protobuf::RepeatedPtrField<::store::ShardInfo>& set);

}  // namespace dovex::orvo::store::qn
