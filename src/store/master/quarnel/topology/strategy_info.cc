/*
 * Builds, compares and prints protection strategies, whose enum values are known only with the
 * generated header included here.
 */
#include "store/master/quarnel/topology/strategy_info.h"

#include <ostream>

#include "chunk_distribution_map.pb.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {

// Defined here because the struct's header sees the three schema enums without their enumerators;
// the other members take the defaults given there.
StrategyInfo::StrategyInfo()
    : protect_policy(::store::PROTECT_POLICY_REP),
      EC_type(::store::EC_REED_SOL_VAN),
      wr_policy(::store::WRITE_POLICY_CONSISTENT_FIRST) {}

// Compares all eleven fields; a field added to the struct must be added here too, or strategies
// differing only in it would count as equal.
bool StrategyInfo::operator==(const StrategyInfo& o) const {
  return fault_domain == o.fault_domain && protect_policy == o.protect_policy &&
         EC_type == o.EC_type && wr_policy == o.wr_policy && level == o.level &&
         data_num == o.data_num && crc_num == o.crc_num &&
         min_authority_size == o.min_authority_size && degrade_size == o.degrade_size &&
         folding_size == o.folding_size && stripe_unit_size == o.stripe_unit_size;
}

StrategyInfo DefaultStrategy() {
  StrategyInfo info;
  info.fault_domain = kBucketHost;
  info.protect_policy = ::store::PROTECT_POLICY_REP;
  info.EC_type = ::store::EC_REED_SOL_VAN;
  info.wr_policy = ::store::WRITE_POLICY_CONSISTENT_FIRST;
  info.level = 1;
  info.data_num = 1;
  // One data shard and two extra copies make the three replicas.
  info.crc_num = 2;
  info.min_authority_size = 1;
  // Equal to data_num + crc_num, so the loss of one replica already counts as degraded.
  info.degrade_size = 3;
  info.folding_size = 0;
  info.stripe_unit_size = 4096;
  return info;
}

std::ostream& operator<<(std::ostream& os, const StrategyInfo& info) {
  // The one-byte counts are widened because a stream prints a uint8_t as a character: a level of
  // 65 would show as A.
  return os << "level=" << unsigned{info.level}
            << ", fault_domain=" << BucketType2Str(info.fault_domain)
            << ", wr_policy=" << WritePolicyToStr(info.wr_policy)
            << ", protect_policy=" << ProtectPolicyToStr(info.protect_policy)
            << ", EC_type=" << ECTypeToStr(info.EC_type) << ", data_num=" << unsigned{info.data_num}
            << ", crc_num=" << unsigned{info.crc_num}
            << ", min_authority_size=" << unsigned{info.min_authority_size}
            << ", degrade_size=" << unsigned{info.degrade_size}
            << ", stripe_unit_size=" << info.stripe_unit_size
            << ", folding_size=" << static_cast<uint32_t>(static_cast<int32_t>(info.folding_size));
}

}  // namespace dovex::orvo::store::qn
