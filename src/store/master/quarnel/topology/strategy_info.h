// One protection strategy: one level of one policy number of a root.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>

#include "store/master/quarnel/topology/schema_enums_fwd.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

// A default-built strategy: fault domain Host, REP, EC type van, consistent
// writes, every count, the folding flag and the stripe unit 0.
struct StrategyInfo {
  StrategyInfo();

  BucketType fault_domain = kBucketHost;  // each bucket of this level holds at most one shard
  ::store::ProtectPolicy protect_policy;
  ::store::ECType EC_type;
  ::store::WritePolicy wr_policy;
  uint8_t level = 0;
  uint8_t data_num = 0;            // data shards (1 for replication)
  uint8_t crc_num = 0;             // parity shards (EC) or extra copies (REP)
  uint8_t min_authority_size = 0;  // shards that must hold a write
  uint8_t degrade_size = 0;        // below this many shards the data is degraded
  int8_t folding_size = 0;         // auto-folding flag: 0 off, non-zero on
  uint32_t stripe_unit_size = 0;   // bytes

  bool operator==(const StrategyInfo& other) const;
  bool operator!=(const StrategyInfo& other) const { return !(*this == other); }
};

// Level -> strategy: the levels of one policy number.
using StrategyLevels = std::map<uint8_t, StrategyInfo>;
// Policy number -> its levels: every strategy group of a root.
using StrategyGroups = std::map<int32_t, StrategyLevels>;

// The strategy every root gets as level 1 of group 0: three replicas across
// hosts, consistent writes, 4 KiB stripe unit.
StrategyInfo DefaultStrategy();

// One line, no line end: "level=1, fault_domain=Host, wr_policy=consistent,
// protect_policy=REP, EC_type=van, data_num=1, crc_num=2,
// min_authority_size=1, degrade_size=3, stripe_unit_size=4096,
// folding_size=0". folding_size prints as the unsigned 32-bit value of its
// sign extension (a byte of 255 prints 4294967295).
std::ostream& operator<<(std::ostream& os, const StrategyInfo& info);

}  // namespace dovex::orvo::store::qn
