// The fourteen latency sets of a disk's counter report, as a node fills them:
// all IO and small IO, each at p9999, p999, p99, p90, p50, avg and max.
#pragma once

#include <array>

#include "quarnel.pb.h"

namespace dovex::orvo::testing {

inline std::array<::store::DiskPxxCount*, 14> LatencySets(::store::DiskInfoCount* disk) {
  return {disk->mutable_p9999_info(),       disk->mutable_p999_info(),
          disk->mutable_p99_info(),         disk->mutable_p90_info(),
          disk->mutable_p50_info(),         disk->mutable_avg_info(),
          disk->mutable_max_info(),         disk->mutable_small_p9999_info(),
          disk->mutable_small_p999_info(),  disk->mutable_small_p99_info(),
          disk->mutable_small_p90_info(),   disk->mutable_small_p50_info(),
          disk->mutable_small_avg_info(),   disk->mutable_small_max_info()};
}

}  // namespace dovex::orvo::testing
