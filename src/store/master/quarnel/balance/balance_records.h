// The records the steps of a balance pass hand each other: the census of a
// pool's disks, the strategy summary of a pool, a planned move, and a PG with
// two or more shards on one host.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <vector>

namespace dovex::orvo::store::qn {

// One disk of a pool's census. The three counts are in hundredths of a PG
// shard: 100 is one whole shard, and every threshold of the pass uses the
// same unit.
struct DiskPGInfo {
  int32_t diff = 0;         // actual_pgs - expect_pgs: positive when over its share
  int32_t expect_pgs = 0;   // the pool's shards the disk should hold, times 100
  int32_t actual_pgs = 0;   // pg_list's size, times 100
  uint32_t disk_id = 0;
  uint64_t capacity = 0;    // the disk bucket's capacity (MiB)
  std::vector<uint32_t> pg_list;  // the pool's PGs with a shard on the disk, index order
};

// The level-1 strategy of a pool, summed up.
struct PoolStrategyInfo {
  int32_t shard_num = 0;   // data_num + crc_num
  uint32_t pg_num = 0;     // the pool's PGs in the PG registry
  uint32_t topoid = 0;     // the pool's topology root
  int32_t fault_domain = 0;  // BucketType of the failure domain
  uint8_t folding = 0;     // folding_size; 0: the pool does not fold
};

// One planned move of one PG: source vdisk -> destination vdisk, one pair for
// an ordinary or reliability move, one per moving shard for a folding move.
struct PgMigration {
  uint32_t pgid = 0;
  std::map<uint32_t, uint32_t> src_dst_disks_map;
};
// "pgid=2.3, [5->9] ": the PG id, then "[src->dst] " per pair in source order.
std::ostream& operator<<(std::ostream& os, const PgMigration& migration);

// One PG with two or more init-set shards on one host.
struct TwoShardInHost {
  uint32_t pgid = 0;
  uint32_t hostid = 0;               // the host bucket of the disks
  std::vector<uint32_t> disk_list;   // the PG's init-set vdisks on it, ascending
};

}  // namespace dovex::orvo::store::qn
