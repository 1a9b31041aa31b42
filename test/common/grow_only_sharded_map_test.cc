#include "common/grow_only_sharded_map.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

TEST(GrowOnlyShardedMapTest, InsertKeepsTheFirstValue) {
  GrowOnlyShardedMap<int, std::string> map;
  EXPECT_EQ(map.Find(7), nullptr);
  const std::string& first = map.Insert(7, "first");
  const std::string& second = map.Insert(7, "second");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second, "first");
  ASSERT_NE(map.Find(7), nullptr);
  EXPECT_EQ(map.Find(7), &first);
  EXPECT_EQ(map.Size(), 1u);
}

// Threads race to fill the same keys: each value is made once, every thread
// gets the same stored object, and references survive later growth.
TEST(GrowOnlyShardedMapTest, ConcurrentFillMakesEachValueOnce) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 2000;
  GrowOnlyShardedMap<int, std::string> map;
  std::vector<std::atomic<int>> makes(kKeys);
  std::vector<std::vector<const std::string*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        const int key = (i * 7 + t * 311) % kKeys;  // each thread in its own order
        const std::string& value = map.FindOrInsertWith(key, [&] {
          ++makes[key];
          return std::to_string(key);
        });
        seen[t].push_back(&value);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(map.Size(), static_cast<size_t>(kKeys));
  for (int key = 0; key < kKeys; ++key) {
    EXPECT_EQ(makes[key], 1) << key;
    const std::string* stored = map.Find(key);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, std::to_string(key));
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      const int key = (i * 7 + t * 311) % kKeys;
      EXPECT_EQ(seen[t][i], map.Find(key));
    }
  }
}

TEST(GrowOnlyShardedMapTest, ThrowingMakeStoresNothing) {
  GrowOnlyShardedMap<int, std::string> map;
  EXPECT_THROW(map.FindOrInsertWith(1, []() -> std::string { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(map.Find(1), nullptr);
  // The shard's lock was given back: the key can be filled now.
  EXPECT_EQ(map.FindOrInsertWith(1, [] { return std::string("one"); }), "one");
}

}  // namespace
}  // namespace dovex::orvo::common
