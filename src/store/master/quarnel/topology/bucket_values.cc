/*
 * Stateless checks of single bucket values against fixed enumerators and literals.
 */
#include "store/master/quarnel/topology/bucket_values.h"

#include "chunk_distribution_map.pb.h"

namespace dovex::orvo::store::qn {

bool IsServiceLevel(::store::PoolSLAType sla) { return sla != ::store::TYPE_INVALID; }

bool IsFaultLevel(BucketType level) {
  return level == kBucketRack || level == kBucketHost || level == kBucketDisk;
}

// A range test, so it relies on no other enumerator being numbered between root and disk.
bool IsChildLevel(BucketType level) { return level >= kBucketRoot && level <= kBucketDisk; }

bool IsFramework(std::string_view text) { return text == "x86" || text == "arm"; }

}  // namespace dovex::orvo::store::qn
