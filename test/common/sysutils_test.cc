/*
 * Checks that GetTid keeps one positive id per thread and that two threads differ, with the main
 * thread's id equal to the process id.
 */
#include "common/sysutils.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace dovex::orvo::common::sysutils {
namespace {

TEST(GetTidTest, StablePerThreadAndDistinctAcrossThreads) {
  const int32_t main_tid = GetTid();
  EXPECT_EQ(main_tid, GetTid());
  EXPECT_EQ(main_tid, ::getpid());  // tests run on the main thread
  int32_t other_tid = 0;
  std::thread([&] { other_tid = GetTid(); }).join();
  EXPECT_GT(other_tid, 0);
  EXPECT_NE(main_tid, other_tid);
}

}  // namespace
}  // namespace dovex::orvo::common::sysutils
