#include "store/master/quarnel/placement/placement_random.h"

#include <time.h>

namespace dovex::orvo::store::qn {

uint64_t PlacementRandom::ClockSeed() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<uint64_t>(now.tv_sec) << 32) ^ static_cast<uint64_t>(now.tv_nsec);
}

uint32_t PlacementRandom::Below(uint32_t bound) {
  // Lemire's multiply-shift with rejection of the short first interval.
  uint64_t product = static_cast<uint64_t>(Draw()) * bound;
  auto low = static_cast<uint32_t>(product);
  if (low < bound) {
    const uint32_t threshold = (0u - bound) % bound;
    while (low < threshold) {
      product = static_cast<uint64_t>(Draw()) * bound;
      low = static_cast<uint32_t>(product);
    }
  }
  return static_cast<uint32_t>(product >> 32);
}

}  // namespace dovex::orvo::store::qn
