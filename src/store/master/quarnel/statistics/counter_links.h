// What the statistics read of the pools, which are built above them: start-up
// registers the pool manager (QuarnelCounter::SetPoolSource) before requests
// are served. Without a registered source no pool exists for the statistics:
// PG reports are dropped and no pool totals are formed.
#pragma once

#include <cstdint>
#include <string>

namespace dovex::orvo::store::qn {

class PoolInfoSource {
 public:
  virtual ~PoolInfoSource() = default;
  // PoolManager::GetPoolSomeInfoByPoolId: true with the pool's name, its
  // current version and the product of data_num over the levels of its
  // protection strategy (1 when it has none); false, outputs untouched, when
  // there is no such pool. Called from the statistics thread.
  virtual bool GetPoolSomeInfoByPoolId(uint8_t pool_id, std::string* name, uint64_t* version,
                                       uint32_t* factor) = 0;
  // PoolManager::GetAvailPgCnt: true with the number of PGs the pool holds
  // (indexes 0 to that count - 1); false when there is no such pool. Called
  // from the statistics thread.
  virtual bool GetAvailPgCnt(uint8_t pool_id, uint32_t* count) = 0;
};

}  // namespace dovex::orvo::store::qn
