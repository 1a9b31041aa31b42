// The summary of a topology that the cluster status reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovex::orvo::store::qn {

struct TopologyInfo {
  std::string name;                 // the topology's name
  uint32_t disk_count = 0;          // attached disks
  uint32_t in_disk_count = 0;
  uint32_t maintain_disk_count = 0;
  uint64_t capacity = 0;            // MiB, summed over the roots
  uint64_t available = 0;           // MiB, summed over the roots
  std::vector<uint32_t> disk_ids;   // every IN and MAINTAIN disk, by bucket id
};

}  // namespace dovex::orvo::store::qn
