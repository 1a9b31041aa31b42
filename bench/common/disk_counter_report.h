// A disk's counter report as a storage node fills it, every figure set: for
// the benchmarks that feed the statistics or dump what they hold.
#pragma once

#include <cstdint>

#include "disk_latency_sets.h"
#include "quarnel.pb.h"

namespace dovex::orvo::bench {

// Disk `disk_id`'s figures, with `used_capacity` the one that moves.
inline void FillDiskCounters(::store::DiskInfoCount* disk, uint32_t disk_id,
                             uint64_t used_capacity) {
  disk->set_diskid(disk_id);
  disk->set_total_capacity(8ull << 40);
  disk->set_used_capacity(used_capacity);
  disk->set_cpu_rate(20);
  disk->set_write_rate(100 << 20);
  disk->set_write_iops(2000);
  disk->set_write_lat(300);
  disk->set_write_op_length_avg(65536);
  disk->set_read_rate(200 << 20);
  disk->set_read_iops(3000);
  disk->set_read_lat(200);
  disk->set_read_op_length_avg(65536);
  disk->set_small_threshold(4096);
  const uint64_t base = 100 + disk_id;
  for (::store::DiskPxxCount* pxx : ::dovex::orvo::testing::LatencySets(disk)) {
    pxx->set_cs_wait_in_msgq_lat(base);
    pxx->set_cs_process_write_lat(base + 1);
    pxx->set_cs_write_disk_lat(base + 2);
    pxx->set_cs_process_read_lat(base + 3);
    pxx->set_cs_read_disk_lat(base + 4);
    pxx->set_cs_reply_lat(base + 5);
    pxx->set_cs_write_lat(base + 6);
    pxx->set_cs_read_lat(base + 7);
  }
  for (::store::IOStat* stat : {disk->mutable_veldra_write(), disk->mutable_veldra_read(),
                                disk->mutable_backend_write(), disk->mutable_backend_read()}) {
    stat->set_bw(50 << 20);
    stat->set_iops(500);
    stat->set_lat(400);
    stat->set_size(131072);
  }
}

}  // namespace dovex::orvo::bench
