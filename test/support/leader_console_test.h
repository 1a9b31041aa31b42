// A test fixture of one quarnel leader on the test program's etcd, reached
// through its console as an operator reaches it. Skips where the master
// cannot get a private /var/run; each test starts on empty /qn/ keys.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_leader.h"

namespace dovex::orvo::testing {

class LeaderConsoleTest : public ::testing::Test {
 protected:
  using Words = std::vector<std::string>;

  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }
  void TearDown() override {
    if (leader_ != nullptr) {
      std::string failure;
      EXPECT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
    }
  }

  // Starts the leader with `config_lines` added to its configuration.
  void StartLeader(std::vector<std::string> config_lines = {}) {
    MasterProcess::Options options;
    options.config_lines = std::move(config_lines);
    std::string failure;
    leader_ = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    ASSERT_NE(leader_, nullptr) << failure;
  }
  std::string Console(const Words& words) { return leader_->Console(words); }

  // Polls `words` until the answer holds every one of `parts` (at most 30 s);
  // the last answer in *last.
  bool AwaitAnswer(const Words& words, const std::vector<std::string>& parts, std::string* last) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      *last = Console(words);
      bool all = true;
      for (const auto& part : parts) all &= last->find(part) != std::string::npos;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::unique_ptr<MasterProcess> leader_;
};

}  // namespace dovex::orvo::testing
