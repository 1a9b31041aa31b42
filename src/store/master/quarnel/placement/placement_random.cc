/*
 * Supplies a clock-derived seed and the redraw loop that keeps bounded draws uniform.
 */
#include "store/master/quarnel/placement/placement_random.h"

#include <time.h>

namespace dovex::orvo::store::qn {

uint64_t PlacementRandom::ClockSeed() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<uint64_t>(now.tv_sec) << 32) ^ static_cast<uint64_t>(now.tv_nsec);
}

uint32_t PlacementRandom::BelowRetry(uint32_t bound, uint64_t product) {
  // This is 2^32 mod bound: for bound 6 it is 4, so low halves 0 to 3 are redrawn.
  const uint32_t threshold = (0u - bound) % bound;
  while (static_cast<uint32_t>(product) < threshold) {
    product = static_cast<uint64_t>(Draw()) * bound;
  }
  return static_cast<uint32_t>(product >> 32);
}

}  // namespace dovex::orvo::store::qn
