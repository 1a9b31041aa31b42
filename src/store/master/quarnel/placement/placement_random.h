// The placement's one source of random draws: the shuffles of sibling lists
// and the single picks among equal candidates all come from it, so that a
// fixed seed makes a whole run of choices reproducible.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace dovex::orvo::store::qn {

class PlacementRandom {
 public:
  explicit PlacementRandom(uint64_t seed) : generator_(seed) {}

  // The nanoseconds of the monotonic clock (with its seconds folded in): the
  // production seed.
  static uint64_t ClockSeed();

  // One 32-bit draw; a single pick takes it modulo the number of candidates.
  uint32_t Draw() { return static_cast<uint32_t>(generator_() >> 32); }

  // Puts `items` in a uniformly random order (Fisher-Yates, one draw per
  // position but the first).
  template <class T>
  void Shuffle(std::vector<T>* items) {
    for (size_t i = items->size(); i > 1; --i) {
      std::swap((*items)[i - 1], (*items)[Below(static_cast<uint32_t>(i))]);
    }
  }

 private:
  // Uniform in [0, bound), bound > 0, without modulo bias: Lemire's
  // multiply-shift with rejection of the short first interval.
  uint32_t Below(uint32_t bound) {
    uint64_t product = static_cast<uint64_t>(Draw()) * bound;
    if (static_cast<uint32_t>(product) < bound) return BelowRetry(bound, product);
    return static_cast<uint32_t>(product >> 32);
  }
  // The rare rest of Below, once the first draw fell short.
  uint32_t BelowRetry(uint32_t bound, uint64_t product);

  std::mt19937_64 generator_;
};

}  // namespace dovex::orvo::store::qn
