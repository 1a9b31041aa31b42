// The recovery bandwidth account over a real topology: the two limits at
// their defaults and changed at run time, which hosts it knows, what a
// refusal says, and admission and return racing on two threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "orvo_log.h"
#include "placement_world.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/throttle/cluster_throttle.h"

namespace dovex::orvo::store::qn {
namespace {

// Sets an option for the life of the object, then puts the default back.
class ScopedOption {
 public:
  ScopedOption(std::string key, const std::string& value, std::string restore)
      : key_(std::move(key)), restore_(std::move(restore)) {
    Set(value);
  }
  ~ScopedOption() { Set(restore_); }

 private:
  void Set(const std::string& value) {
    std::string error;
    EXPECT_TRUE(MasterConfig::GetInstance().ConfigSetValue(key_, value, &error)) << error;
  }
  std::string key_;
  std::string restore_;
};

class ClusterThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t root = world_.AddRoot();
    const uint32_t rack = world_.AddRack(root);
    for (int i = 0; i < 4; ++i) hosts_.push_back(world_.AddHost(rack));
  }

  // The info lines written while `fn` ran.
  template <class Fn>
  std::vector<std::string> InfoLines(Fn fn) {
    ::dovex::orvo::testing::LogCapture capture;
    fn();
    std::vector<std::string> lines;
    for (const auto& record : capture.Records()) {
      if (record.severity == int(logger::info)) lines.push_back(record.message);
    }
    return lines;
  }
  // Whether one of `lines` ends with `text` (the record carries a prefix).
  static bool Said(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
        return true;
      }
    }
    return false;
  }

  testing::PlacementWorld world_;
  ClusterThrottleState throttle_{world_.topology};
  std::vector<uint32_t> hosts_;  // A, B, C, D
};

TEST_F(ClusterThrottleTest, AnAdmissionChargesTheClusterAndEveryListedHost) {
  const uint32_t a = hosts_[0], b = hosts_[1], c = hosts_[2], d = hosts_[3];
  EXPECT_TRUE(throttle_.ThrottleApply({a, b}, {c}, 64));
  EXPECT_EQ(throttle_.ClusterUsed(), 64u);
  EXPECT_EQ(throttle_.HostUsed(a), 64u);
  EXPECT_EQ(throttle_.HostUsed(b), 64u);
  EXPECT_EQ(throttle_.HostUsed(c), 64u);
  EXPECT_EQ(throttle_.HostUsed(d), 0u);
  EXPECT_TRUE(throttle_.KnowsHost(d));  // every host of the tree, at 0

  throttle_.ThrottleReturn({a, b}, {c}, 64);
  EXPECT_EQ(throttle_.ClusterUsed(), 0u);
  for (uint32_t host : hosts_) EXPECT_EQ(throttle_.HostUsed(host), 0u);
}

TEST_F(ClusterThrottleTest, AHostIsAdmittedUpToItsLimitAndRefusedBeyond) {
  const uint32_t a = hosts_[0], b = hosts_[1];
  ASSERT_TRUE(throttle_.ThrottleApply({a}, {}, 1000));
  // As a source: 1000 + 25 is above 1024, nothing is charged.
  auto lines = InfoLines([&] { EXPECT_FALSE(throttle_.ThrottleApply({b, a}, {}, 25)); });
  EXPECT_TRUE(Said(lines, "src host current(1000), want(25), total(1024).")) << lines.size();
  EXPECT_EQ(throttle_.HostUsed(b), 0u);
  EXPECT_EQ(throttle_.ClusterUsed(), 1000u);
  // As a destination the line names it so.
  lines = InfoLines([&] { EXPECT_FALSE(throttle_.ThrottleApply({b}, {a}, 25)); });
  EXPECT_TRUE(Said(lines, "dst host current(1000), want(25), total(1024)."));
  // 1000 + 24 is exactly the limit.
  EXPECT_TRUE(throttle_.ThrottleApply({b}, {a}, 24));
  EXPECT_EQ(throttle_.HostUsed(a), 1024u);
  EXPECT_EQ(throttle_.HostUsed(b), 24u);
  EXPECT_EQ(throttle_.ClusterUsed(), 1024u);
}

TEST_F(ClusterThrottleTest, TheClusterLimitIsTestedBeforeAnyHost) {
  // 4090 spread so that no host is near its own limit.
  for (uint32_t host : hosts_) ASSERT_TRUE(throttle_.ThrottleApply({host}, {}, 1000));
  ASSERT_TRUE(throttle_.ThrottleApply({}, {}, 90));
  ASSERT_EQ(throttle_.ClusterUsed(), 4090u);
  const auto lines = InfoLines([&] { EXPECT_FALSE(throttle_.ThrottleApply({hosts_[0]}, {}, 8)); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Said(lines, "cluster current recovery bw(4090), want(8), cluster throttle(4096)."));
  EXPECT_EQ(throttle_.ClusterUsed(), 4090u);
  EXPECT_TRUE(throttle_.ThrottleApply({}, {}, 6));  // 4096 is the limit itself
}

TEST_F(ClusterThrottleTest, AHostListedTwiceIsChargedAndGivenBackTwice) {
  const uint32_t a = hosts_[0];
  EXPECT_TRUE(throttle_.ThrottleApply({a, a}, {a}, 300));
  EXPECT_EQ(throttle_.HostUsed(a), 900u);
  EXPECT_EQ(throttle_.ClusterUsed(), 300u);
  // Each listing is tested against the same value: 900 + 100 passes three times.
  EXPECT_TRUE(throttle_.ThrottleApply({a}, {a}, 62));
  EXPECT_EQ(throttle_.HostUsed(a), 1024u);
  throttle_.ThrottleReturn({a}, {a}, 62);
  throttle_.ThrottleReturn({a, a}, {a}, 300);
  EXPECT_EQ(throttle_.HostUsed(a), 0u);
  EXPECT_EQ(throttle_.ClusterUsed(), 0u);
}

TEST_F(ClusterThrottleTest, IdsThatAreNoHostOfTheTreeAreLeftAlone) {
  const uint32_t not_a_host = 999999;
  EXPECT_TRUE(throttle_.ThrottleApply({not_a_host}, {hosts_[0]}, 10));
  EXPECT_FALSE(throttle_.KnowsHost(not_a_host));
  EXPECT_EQ(throttle_.HostUsed(hosts_[0]), 10u);
  throttle_.ThrottleReturn({not_a_host}, {hosts_[0]}, 10);
  EXPECT_FALSE(throttle_.KnowsHost(not_a_host));
}

TEST_F(ClusterThrottleTest, GivingBackMoreThanIsChargedStopsAtZero) {
  const uint32_t a = hosts_[0], b = hosts_[1];
  ASSERT_TRUE(throttle_.ThrottleApply({a}, {}, 40));
  ASSERT_TRUE(throttle_.ThrottleApply({b}, {}, 100));
  throttle_.ThrottleReturn({a}, {}, 64);
  EXPECT_EQ(throttle_.HostUsed(a), 0u);
  EXPECT_EQ(throttle_.HostUsed(b), 100u);
  EXPECT_EQ(throttle_.ClusterUsed(), 76u);
  throttle_.ThrottleReturn({}, {}, 1000);
  EXPECT_EQ(throttle_.ClusterUsed(), 0u);
}

TEST_F(ClusterThrottleTest, AHostThatLeftTheTreeKeepsItsCharge) {
  const uint32_t a = hosts_[0];
  ASSERT_TRUE(throttle_.ThrottleApply({a}, {}, 500));
  world_.RemoveHost(a);
  EXPECT_TRUE(throttle_.ThrottleApply({hosts_[1]}, {}, 1));
  EXPECT_TRUE(throttle_.KnowsHost(a));
  EXPECT_EQ(throttle_.HostUsed(a), 500u);
  EXPECT_FALSE(throttle_.ThrottleApply({a}, {}, 525));
  throttle_.ThrottleReturn({a}, {}, 500);
  EXPECT_EQ(throttle_.HostUsed(a), 0u);
}

TEST_F(ClusterThrottleTest, LimitsAreReadAtEveryAdmission) {
  const uint32_t a = hosts_[0];
  {
    ScopedOption cluster("cluster_recovery_throttle_bw", "0", "4096");
    EXPECT_FALSE(throttle_.ThrottleApply({a}, {}, 1));
    EXPECT_TRUE(throttle_.ThrottleApply({a}, {}, 0));  // nothing stands above the limit
  }
  ASSERT_TRUE(throttle_.ThrottleApply({a}, {}, 600));
  {
    // Lowered below what is charged: even 0 is refused now.
    ScopedOption host("host_recovery_throttle_bw", "500", "1024");
    EXPECT_FALSE(throttle_.ThrottleApply({a}, {}, 0));
    EXPECT_TRUE(throttle_.ThrottleApply({hosts_[1]}, {}, 500));
  }
  EXPECT_TRUE(throttle_.ThrottleApply({a}, {}, 424));
}

// The room the account tells is what its next admission takes: whatever it
// admits fits the room and nothing else does, in each state below.
TEST_F(ClusterThrottleTest, ItsRoomFitsExactlyWhatItAdmits) {
  const uint32_t a = hosts_[0], b = hosts_[1], c = hosts_[2];
  const uint32_t not_a_host = 999999;
  struct Ask {
    std::vector<uint32_t> src, dst;
    uint64_t bw;
  };
  const std::vector<Ask> asks = {
      {{a}, {}, 24},   {{a}, {}, 25},      {{b}, {a}, 24},       {{c}, {c}, 1024},
      {{c}, {}, 1025}, {{a}, {}, 0},       {{not_a_host}, {}, 1024}, {{}, {}, 3072},
      {{}, {}, 3073},  {{b, c}, {}, 1000},
  };
  auto check = [&](const char* state) {
    SCOPED_TRACE(state);
    for (const Ask& ask : asks) {
      BandwidthRoom room;
      ASSERT_TRUE(throttle_.Room(&room));
      const bool fits = room.Fits(ask.src, ask.dst, ask.bw);
      const bool admitted = throttle_.ThrottleApply(ask.src, ask.dst, ask.bw);
      EXPECT_EQ(fits, admitted) << ask.bw << " MB/s";
      if (admitted) throttle_.ThrottleReturn(ask.src, ask.dst, ask.bw);
    }
  };
  check("nothing charged, no host known yet");
  ASSERT_TRUE(throttle_.ThrottleApply({a}, {}, 1000));
  ASSERT_TRUE(throttle_.ThrottleApply({b}, {}, 24));
  check("a at 1000, b at 24");
  {
    ScopedOption host("host_recovery_throttle_bw", "500", "1024");
    check("a above a lowered host limit");
  }
  {
    ScopedOption cluster("cluster_recovery_throttle_bw", "1024", "4096");
    check("the cluster at its limit");
  }
}

// Admission (the update thread) and return (the PG command thread) change
// the same counters at once; neither may lose the other's change.
TEST_F(ClusterThrottleTest, AdmissionAndReturnOnTwoThreadsLoseNothing) {
  ScopedOption cluster("cluster_recovery_throttle_bw", "100000000", "4096");
  ScopedOption host("host_recovery_throttle_bw", "100000000", "1024");
  const uint32_t a = hosts_[0], b = hosts_[1], c = hosts_[2], d = hosts_[3];
  constexpr int kRounds = 50000;
  ASSERT_TRUE(throttle_.ThrottleApply({c, a}, {d, b}, kRounds));

  std::thread admit([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(throttle_.ThrottleApply({a}, {b}, 1));
  });
  std::thread give_back([&] {
    for (int i = 0; i < kRounds; ++i) throttle_.ThrottleReturn({c, a}, {d, b}, 1);
  });
  admit.join();
  give_back.join();

  // a and b gained as much as they lost; c and d lost their whole charge.
  EXPECT_EQ(throttle_.HostUsed(a), uint64_t(kRounds));
  EXPECT_EQ(throttle_.HostUsed(b), uint64_t(kRounds));
  EXPECT_EQ(throttle_.HostUsed(c), 0u);
  EXPECT_EQ(throttle_.HostUsed(d), 0u);
  EXPECT_EQ(throttle_.ClusterUsed(), uint64_t(kRounds));
}

}  // namespace
}  // namespace dovex::orvo::store::qn
