// What tests that fix long texts by their digests share: the digest, and
// draws from a seeded engine that give the same values with every standard
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::testing {

// FNV-1a, 64 bits: a short name for a long text.
inline uint64_t Digest(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// A long text fixed by its size and digest, and how a test gets it.
struct FixedText {
  const char* name;
  std::function<std::string()> text;
  size_t size;
  uint64_t digest;
};

// Every text of `table` has its size and digest.
inline void ExpectFixedTexts(const std::vector<FixedText>& table) {
  for (const FixedText& fixed : table) {
    const std::string text = fixed.text();
    EXPECT_EQ(text.size(), fixed.size) << fixed.name;
    EXPECT_EQ(Digest(text), fixed.digest) << fixed.name;
  }
}

// Draws by plain modulo from a seeded engine.
class Draw {
 public:
  explicit Draw(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(engine_() % n); }

 private:
  std::mt19937 engine_;
};

}  // namespace dovex::orvo::testing
