/*
 * Checks how a local IPv4 address is chosen for a subnet, in two ways. The free functions run
 * against the machine's own interfaces, so their tests rely on loopback, an address expected to be
 * absent, and agreement between calls. LocalAddressInfo instead takes its scan as a callable,
 * which lets a fake table or a counter show when a lookup scans and when it answers from the
 * cache. Addresses are compared in network byte order throughout.
 */
#include "common/local_address.h"

#include "common/ipv4_address.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

uint32_t LocalAddr(const char* text) {
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, text, &parsed), 1) << text;
  return parsed.s_addr;
}

// Stands in for the interface scan: answers from a fixed table and counts
// the scans per subnet.
class FakeInterfaces {
 public:
  explicit FakeInterfaces(std::map<std::pair<uint32_t, uint8_t>, uint32_t> answers)
      : answers_(std::move(answers)) {}

  LocalAddressInfo::InterfaceScan Scan() {
    // The callable keeps a pointer to this object, so the fake must outlive the LocalAddressInfo
    // that holds it; the test declares it first for that reason.
    return [this](uint32_t subnet, uint8_t bits) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++scans_[{subnet, bits}];
      auto it = answers_.find({subnet, bits});
      return it == answers_.end() ? LOCAL_INADDR_NOT_FOUND : it->second;
    };
  }

  int Scans(uint32_t subnet, uint8_t bits) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A subnet never scanned gets a new entry here and reads as 0.
    return scans_[{subnet, bits}];
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> answers_;
  std::map<std::pair<uint32_t, uint8_t>, int> scans_;
};

TEST(GetLocalInAddrTest, LoopbackOnlyWhenAskedForExactly) {
  EXPECT_EQ(GetLocalInAddr(kLoopback, 32), kLoopback);
  EXPECT_NE(GetLocalInAddr(LocalAddr("127.0.0.0"), 8), kLoopback);
  EXPECT_NE(GetLocalInAddr(0, 0), kLoopback);
  EXPECT_EQ(GetLocalInAddr(LocalAddr("203.0.113.77"), 32), LOCAL_INADDR_NOT_FOUND);
}

TEST(GetSubnetIPTest, TextFormFallsBackToTheDefault) {
  const uint32_t kDefault = LocalAddr("10.9.8.7");
  EXPECT_EQ(GetSubnetIP("", kDefault), kDefault);
  EXPECT_EQ(GetSubnetIP("127.0.0.1", kDefault), kDefault);
  EXPECT_EQ(GetSubnetIP("127.0.0.1/33", kDefault), kDefault);
  EXPECT_EQ(GetSubnetIP("127.0.0.1/32", kDefault), kLoopback);
  // Well-formed text with no matching interface gives the not-found value; the default is only for
  // text that is empty, lacks a prefix length or has one above 32.
  EXPECT_EQ(GetSubnetIP("203.0.113.77/32", kDefault), LOCAL_INADDR_NOT_FOUND);
  EXPECT_EQ(GetSubnetIPStr(kLoopback, 32), "127.0.0.1");
  EXPECT_EQ(GetSubnetIPStr(0, 0), "");
}

TEST(GetHostnameTest, MatchesTheSystemsName) {
  char name[256] = {};
  // One byte is held back so that the zeroed array stays terminated even if the name is cut short.
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(GetHostname(), name);
  EXPECT_EQ(GetHostIP(), GetLocalInAddr(0, 0));
  EXPECT_EQ(GetHostIPStr(), InAddrToStr(GetHostIP()));
}

TEST(LocalAddressInfoTest, CachesFoundAddressesOnly) {
  const uint32_t kNet = LocalAddr("10.1.0.0");
  const uint32_t kFound = LocalAddr("10.1.2.3");
  const uint32_t kEmptyNet = LocalAddr("10.2.0.0");
  FakeInterfaces interfaces({{{kNet, 16}, kFound}, {{0, 0}, LocalAddr("10.1.2.3")}});
  LocalAddressInfo info(interfaces.Scan());
  EXPECT_EQ(info.host_ip(), kFound);
  EXPECT_EQ(info.host_ip_str(), "10.1.2.3");
  // Both host getters together cost one scan of 0/0.
  EXPECT_EQ(interfaces.Scans(0, 0), 1);

  EXPECT_EQ(info.SubnetIP(kNet, 16), kFound);
  EXPECT_EQ(info.SubnetIP(kNet, 16), kFound);
  EXPECT_EQ(info.SubnetIPStr(kNet, 16), "10.1.2.3");
  EXPECT_EQ(interfaces.Scans(kNet, 16), 1);

  EXPECT_EQ(info.SubnetIP(kEmptyNet, 16), LOCAL_INADDR_NOT_FOUND);
  EXPECT_EQ(info.SubnetIPStr(kEmptyNet, 16), "");
  EXPECT_EQ(interfaces.Scans(kEmptyNet, 16), 2);  // misses are asked again

  EXPECT_EQ(info.SubnetIPStr(0, 0), "");  // subnet 0: no lookup for the text
  EXPECT_EQ(interfaces.Scans(0, 0), 1);
  EXPECT_EQ(info.SubnetIP(0, 0), LocalAddr("10.1.2.3"));
}

// Threads that scan the same subnet at once all end up with the address that
// was cached first, even if their own scans answered differently.
TEST(LocalAddressInfoTest, FirstCachedAnswerWinsUnderRace) {
  std::atomic<uint32_t> next_answer{1};
  // Successive scans answer 1, 2, 3 and so on, so equal results can only come from the shared
  // cache.
  LocalAddressInfo info([&](uint32_t, uint8_t) { return htonl(next_answer++); });
  constexpr int kThreads = 8;
  std::vector<uint32_t> answers(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it; each thread writes only its own
    // element, read after the joins.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      answers[t] = info.SubnetIP(LocalAddr("10.3.0.0"), 16);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (uint32_t answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_EQ(info.SubnetIP(LocalAddr("10.3.0.0"), 16), answers[0]);
}

}  // namespace
}  // namespace dovex::orvo::common
