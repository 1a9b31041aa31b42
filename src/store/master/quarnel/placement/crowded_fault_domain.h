// A fault domain to which a proposed placement gives more of a PG's shards
// than the placement policy would put there, as the placement rules report
// it to callers that move shards chosen by hand or earlier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

struct CrowdedFaultDomain {
  uint32_t destination = 0;  // the proposed disk that crowds the fault domain
  BucketType level = kBucketUnknown;  // the fault-domain level of the policy
  uint32_t domain_id = 0;
  std::string domain_name;
  uint32_t shards = 0;   // the PG's shards the fault domain would hold
  uint32_t allowed = 0;  // the most the policy puts in one fault domain
  // The PG's other disks in the fault domain: the staying ones, then the
  // other proposed ones, each in the order the caller gave them.
  std::vector<uint32_t> beside;
};

}  // namespace dovex::orvo::store::qn
