// What placement reads of the PG core's vdisk index: which PGs of a pool lie
// on a vdisk. The PG registry (PGMgt) provides it; placement only counts.
#pragma once

#include <cstdint>
#include <vector>

#include "store/master/quarnel/placement/shard_change_log.h"

namespace dovex::orvo::store::qn {

class PoolPgIndex {
 public:
  virtual ~PoolPgIndex() = default;

  // Appends to `pg_ids`, in the index's order, every PG id listed for
  // `vdisk_id` whose pool (the high 8 bits) is `pool_id`; appends nothing when
  // the vdisk is not in the index. Runs on the update thread, without a lock.
  virtual void GetOnePoolPgidVecByVdiskId(uint32_t vdisk_id, uint8_t pool_id,
                                          std::vector<uint32_t>& pg_ids) const = 0;
  // Every listing and unlisting of a PG on a vdisk, numbered, for readers
  // that keep counts from one read to the next.
  virtual const ShardChangeLog& changes() const = 0;
};

}  // namespace dovex::orvo::store::qn
