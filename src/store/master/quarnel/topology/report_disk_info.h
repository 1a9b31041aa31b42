// One disk's capacity report, as heartbeats, boots and the console pass it to
// Topology::UpdateDiskStatisticNotSafe.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace dovex::orvo::store::qn {

struct ReportDiskInfo {
  uint64_t total_size = 0;       // bytes
  uint64_t avail_size = 0;       // bytes
  uint64_t total_meta_size = 0;  // bytes
  uint64_t avail_meta_size = 0;  // bytes
  int32_t util = 0;              // percent
  uint32_t disk_id = 0;
};

// "vdisk_id(3) total capacity= 1024MB, avail capacity= 512MB, total meta
// capacity= 524288KB, avail meta capacty= 0KB, util=0%." (sizes truncated to
// MiB and KiB; util printed as an unsigned 32-bit number).
std::ostream& operator<<(std::ostream& os, const ReportDiskInfo& report);

}  // namespace dovex::orvo::store::qn
