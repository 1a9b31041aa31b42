// The stored form of one protection strategy (master_etcd::PStrategyInfo), as
// the topology record and the pool-list record both keep it: 8-bit fields
// widened to uint32 (the folding flag with its sign), enums as their numbers;
// loading takes the low 8 bits back.
#pragma once

#include "store/master/quarnel/topology/strategy_info.h"

namespace master_etcd {
class PStrategyInfo;
}  // namespace master_etcd

namespace dovex::orvo::store::qn {

void StrategyToRecord(const StrategyInfo& info, ::master_etcd::PStrategyInfo* out);
StrategyInfo StrategyFromRecord(const ::master_etcd::PStrategyInfo& stored);

}  // namespace dovex::orvo::store::qn
