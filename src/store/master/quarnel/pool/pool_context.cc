/*
 * Turns a PoolContext into text, as pool creation logs it, with the pool type shown by its schema
 * name.
 */
#include "store/master/quarnel/pool/pool_context.h"

#include <ostream>

#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {

std::string PoolTypeName(uint32_t pool_type) {
  return TopoSla2Str(static_cast<::store::PoolSLAType>(pool_type));
}

std::ostream& operator<<(std::ostream& os, const PoolContext& pool) {
  // The cast matters: pool_id_ is 8 bits wide and a stream would print it as a character, id 65 as
  // "A".
  os << "(poolinfo: poolid=" << static_cast<uint32_t>(pool.pool_id_) << ", name=" << pool.name_
     << ", pool_type=" << PoolTypeName(pool.pool_type_) << ", total_pg_cnt=" << pool.total_pg_cnt_
     << ", available_pg_cnt=" << pool.available_pg_cnt_ << ", chunk_size=" << pool.chunk_size_
     << ", version=" << pool.version_ << ", is_scrubing=" << (pool.is_scrubing_ ? 1 : 0)
     << ", comp_alg=" << pool.comp_alg_ << ", comp_uint_size=" << pool.comp_uint_size_
     << ", topo_id=" << pool.topo_id_ << ", policy_number=" << pool.policy_number_ << ")\n";
  // A pool without strategies ends after the line above.
  for (const auto& [number, levels] : pool.pool_strategy_) {
    os << "have_policy_number=" << number << ", strategy info:\n";
    for (const auto& [level, info] : levels) os << info << "\n";
  }
  return os;
}

}  // namespace dovex::orvo::store::qn
