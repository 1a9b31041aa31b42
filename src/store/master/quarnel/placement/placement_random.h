// The placement's one source of random draws: the shuffles of sibling lists
// and the single picks among equal candidates all come from it, so that a
// fixed seed makes a whole run of choices reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dovex::orvo::store::qn {

class PlacementRandom {
 public:
  explicit PlacementRandom(uint64_t seed) {
    for (uint64_t& word : state_) word = SplitMix(&seed);
  }

  // The nanoseconds of the monotonic clock (with its seconds folded in): the
  // production seed.
  static uint64_t ClockSeed();

  // One 32-bit draw; a single pick takes it modulo the number of candidates.
  uint32_t Draw() { return static_cast<uint32_t>(Next() >> 32); }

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

  // xoshiro256**: a few cycles a draw, where the choice of one PG's shards
  // shuffles every sibling list it walks.
  uint64_t Next() {
    const uint64_t result = Rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotl(state_[3], 45);
    return result;
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  // Spreads the seed over the state (splitmix64).
  static uint64_t SplitMix(uint64_t* x) {
    uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  uint64_t state_[4];
};

}  // namespace dovex::orvo::store::qn
