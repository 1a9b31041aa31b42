#include "common/block_recycler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace dovex::orvo::common {
namespace {

using Blocks = BlockRecycler<48, 16>;

TEST(BlockRecyclerTest, FreedBlocksComeBackToTheThreadThatFreedThem) {
  void* a = Blocks::Allocate(48);
  void* b = Blocks::Allocate(48);
  ASSERT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  Blocks::Free(b, 48);
  Blocks::Free(a, 48);
  EXPECT_EQ(Blocks::Allocate(48), a);
  EXPECT_EQ(Blocks::Allocate(48), b);
  Blocks::Free(a, 48);
  Blocks::Free(b, 48);
  Blocks::Free(nullptr, 48);
  // Other sizes (a derived class) go to the heap and back.
  void* big = Blocks::Allocate(100);
  Blocks::Free(big, 100);
}

TEST(BlockRecyclerTest, BlocksFreedOnOneThreadServeAnother) {
  constexpr int kBlocks = 1000;
  std::vector<void*> made(kBlocks);
  std::thread maker([&] {
    for (void*& block : made) block = Blocks::Allocate(48);
  });
  maker.join();
  // Freed here, they reach the stock in batches; the thread's own cache
  // keeps at most two batches, and gives those up when the thread ends.
  std::thread freer([&] {
    for (void* block : made) Blocks::Free(block, 48);
  });
  freer.join();
  const std::set<void*> known(made.begin(), made.end());
  std::thread taker([&] {
    for (int i = 0; i < kBlocks; ++i) {
      void* block = Blocks::Allocate(48);
      EXPECT_EQ(known.count(block), 1u) << "block " << i << " was newly allocated";
      made[i] = block;
    }
  });
  taker.join();
  EXPECT_EQ(std::set<void*>(made.begin(), made.end()).size(), size_t{kBlocks});
  for (void* block : made) Blocks::Free(block, 48);
}

}  // namespace
}  // namespace dovex::orvo::common
