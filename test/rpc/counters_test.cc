/*
 * Checks counters as a caller uses them: sums built up from several threads, variables found by
 * name, and a rate derived from a running sum. Names live in a registry shared by the whole
 * process, where a taken name is refused, so the tests use distinct ones.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "rpc/adder.h"
#include "rpc/flags.h"
#include "rpc/per_second.h"

namespace rpc = dovex::orvo::rpc;

TEST(Counters, AdderSumsAcrossThreadsIncludingFinishedOnes) {
  rpc::Adder<int64_t> adder;
  constexpr int kThreads = 8;
  constexpr int kAdds = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) adder << 1;
    });
  }
  for (auto& t : threads) t.join();  // their cells fold into the sum
  adder << 5;
  // 8 threads * 10000 adds + 5 = 80005; the joins above ensure that no add is still under way when
  // the sum is read.
  EXPECT_EQ(int64_t(kThreads) * kAdds + 5, adder.get_value());

  rpc::Adder<double> half;
  half << 0.5 << 0.25;
  EXPECT_DOUBLE_EQ(0.75, half.get_value());
}

TEST(Counters, ExposeHideAndDescribe) {
  std::ostringstream os;
  {
    // The inner scope ends both variables' lives before the last lookup.
    rpc::Adder<int64_t> a("counters_test_a");
    rpc::Adder<int64_t> b;
    a << 4;
    EXPECT_EQ("counters_test_a", a.name());
    EXPECT_EQ(-1, b.expose("counters_test_a"));  // taken
    EXPECT_EQ(0, b.expose("counters_test_b"));
    EXPECT_EQ(0, b.expose("counters_test_c"));  // renamed
    EXPECT_EQ(-1, rpc::Variable::describe_exposed("counters_test_b", os));
    EXPECT_EQ(0, rpc::Variable::describe_exposed("counters_test_a", os));
    // Exactly "4" also shows that the failed lookup before it wrote nothing to the stream.
    EXPECT_EQ("4", os.str());
    std::vector<std::string> names;
    rpc::Variable::list_exposed(&names);
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "counters_test_c"));
    EXPECT_TRUE(b.hide());
    EXPECT_FALSE(b.hide());
    EXPECT_EQ(-1, rpc::Variable::describe_exposed("counters_test_c", os));
  }
  // Destroyed variables are gone.
  EXPECT_EQ(-1, rpc::Variable::describe_exposed("counters_test_a", os));
}

TEST(Counters, PerSecondWindowAndRate) {
  // Puts the flags back when the test ends, so the changed interval does not reach other tests.
  gflags::FlagSaver saver;
  rpc::FLAGS_bvar_dump_interval = 4;
  rpc::Adder<int64_t> calls;
  rpc::PerSecond<rpc::Adder<int64_t>> by_flag("counters_test_rate", &calls);
  rpc::PerSecond<rpc::Adder<int64_t>> explicit_window(&calls, 2);
  rpc::FLAGS_bvar_dump_interval = 9;  // read only at construction
  EXPECT_EQ(4, by_flag.window_size());
  EXPECT_EQ(2, explicit_window.window_size());

  // Once a sample has been taken, growth shows as a positive rate.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int64_t rate = 0;
  // Adds on every pass, so that the sum keeps growing between samples whenever they are taken.
  while (rate <= 0 && std::chrono::steady_clock::now() < deadline) {
    calls << 1000;
    rate = by_flag.get_value();
    if (rate <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling a condition
  }
  EXPECT_GT(rate, 0);
  std::ostringstream os;
  EXPECT_EQ(0, rpc::Variable::describe_exposed("counters_test_rate", os));
  EXPECT_FALSE(os.str().empty());
}
