/*
 * Copies a protection strategy field by field into its protobuf message and back again. The two
 * functions mirror each other, so a field added to one must be added to the other or it is lost
 * between save and load. Neither checks what it copies: enum numbers are cast just as they were
 * stored.
 */
#include "store/master/quarnel/topology/strategy_record.h"

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "store/stored_int8.h"

namespace dovex::orvo::store::qn {

void StrategyToRecord(const StrategyInfo& info, ::master_etcd::PStrategyInfo* out) {
  // The detour through int32_t keeps the sign of a narrower value: -1 is stored as 4294967295, and
  // StrategyFromRecord casts back through int32_t to get -1 again.
  out->set_fault_domain(static_cast<uint32_t>(static_cast<int32_t>(info.fault_domain)));
  out->set_protect_policy(static_cast<uint32_t>(info.protect_policy));
  out->set_wr_policy(static_cast<uint32_t>(info.wr_policy));
  out->set_level(WidenU8(info.level));
  out->set_data_num(WidenU8(info.data_num));
  out->set_crc_num(WidenU8(info.crc_num));
  out->set_min_size(WidenU8(info.min_authority_size));
  out->set_degrade_size(WidenU8(info.degrade_size));
  out->set_stripe_uint_size(info.stripe_unit_size);
  out->set_folding_size(WidenS8(info.folding_size));
  out->set_ec_type(static_cast<uint32_t>(info.EC_type));
}

StrategyInfo StrategyFromRecord(const ::master_etcd::PStrategyInfo& stored) {
  StrategyInfo info;
  info.fault_domain = static_cast<BucketType>(static_cast<int32_t>(stored.fault_domain()));
  info.protect_policy = static_cast<::store::ProtectPolicy>(stored.protect_policy());
  info.wr_policy = static_cast<::store::WritePolicy>(stored.wr_policy());
  info.level = NarrowU8(stored.level());
  info.data_num = NarrowU8(stored.data_num());
  info.crc_num = NarrowU8(stored.crc_num());
  info.min_authority_size = NarrowU8(stored.min_size());
  info.degrade_size = NarrowU8(stored.degrade_size());
  info.stripe_unit_size = stored.stripe_uint_size();
  info.folding_size = NarrowS8(stored.folding_size());
  info.EC_type = static_cast<::store::ECType>(stored.ec_type());
  return info;
}

}  // namespace dovex::orvo::store::qn
