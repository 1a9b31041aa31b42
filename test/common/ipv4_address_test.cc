/*
 * Runs tables of text through the IPv4 formatter and parsers. Addresses and ports travel in
 * network byte order, so expected values go through inet_pton or htons. The parsers overwrite
 * their outputs on refused input too, and tests preset those outputs to odd values to show it.
 */
#include "common/ipv4_address.h"

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

// Network-order address of a dotted quad the test knows to be valid.
uint32_t Addr(const char* text) {
  // Zeroed first, so a mistyped literal gives address 0 along with the recorded failure.
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, text, &parsed), 1) << text;
  return parsed.s_addr;
}

TEST(InAddrToStrTest, WritesDottedQuadAndHostOrderPort) {
  EXPECT_EQ(InAddrToStr(htonl(INADDR_LOOPBACK)), "127.0.0.1");
  EXPECT_EQ(InAddrToStr(htonl(INADDR_LOOPBACK), htons(80)), "127.0.0.1:80");
  EXPECT_EQ(InAddrToStr(Addr("10.1.2.3"), htons(65535)), "10.1.2.3:65535");
  EXPECT_EQ(InAddrToStr(Addr("10.1.2.3"), 0), "10.1.2.3:0");
}

TEST(StrToInAddrTest, AcceptsOnlyADottedQuad) {
  const struct {
    const char* text;
    const char* expected;  // nullptr: refused (0)
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"  \t10.0.0.1", "10.0.0.1"},  // leading blanks are skipped
      {"0.0.0.0", "0.0.0.0"},
      {"", nullptr},
      {"10.0.0.1 ", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.1:80", nullptr},
      {"256.0.0.1", nullptr},
      {"localhost", nullptr},
      {"::1", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToInAddr(c.text), c.expected ? Addr(c.expected) : 0u) << '"' << c.text << '"';
  }
}

TEST(StrToInAddrTest, AddressWithPortIsAllOrNothing) {
  const struct {
    const char* text;
    const char* addr;  // nullptr: 0
    uint16_t port;     // host order
  } cases[] = {
      {"10.0.0.1:8080", "10.0.0.1", 8080},
      {"10.0.0.1:1", "10.0.0.1", 1},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {" 10.0.0.1:80", "10.0.0.1", 80},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"10.0.0.1", "10.0.0.1", 0},  // no port named
      {"10.0.0.1:0", nullptr, 0},
      {"10.0.0.1:65536", nullptr, 0},
      {"10.0.0.1:99999999999", nullptr, 0},
      {"10.0.0.1:", nullptr, 0},
      {"10.0.0.1:abc", nullptr, 0},
      {"10.0.0.1:80x", nullptr, 0},
      {"10.0.0.1:80 ", nullptr, 0},
      {"10.0.0.1: 80", nullptr, 0},
      {"10.0.0.1:+80", nullptr, 0},
      {"10.0.0.1:-80", nullptr, 0},
      {"10.0.0.1:80:81", nullptr, 0},
      {"host:80", nullptr, 0},
      {":80", nullptr, 0},
  };
  for (const auto& c : cases) {
    uint16_t port = 12345;  // must be overwritten
    EXPECT_EQ(StrToInAddr(c.text, &port), c.addr ? Addr(c.addr) : 0u) << c.text;
    EXPECT_EQ(ntohs(port), c.port) << c.text;
  }
  // The port pointer may be null; the address is still returned.
  EXPECT_EQ(StrToInAddr("10.0.0.1:80", nullptr), Addr("10.0.0.1"));
}

TEST(StrToInAddrsTest, AppendsOnePairPerElement) {
  using Pairs = std::vector<std::pair<uint32_t, uint16_t>>;
  // Commas and semicolons both separate. A refused or empty element still adds a pair of zeros, so
  // positions in the list match those in the text: ",;" has three empty elements and gives three
  // pairs.
  const struct {
    const char* text;
    Pairs expected;
  } cases[] = {
      {"10.0.0.1:80,10.0.0.2;10.0.0.3:90",
       {{Addr("10.0.0.1"), htons(80)}, {Addr("10.0.0.2"), 0}, {Addr("10.0.0.3"), htons(90)}}},
      {"10.0.0.1:80, 10.0.0.2:81", {{Addr("10.0.0.1"), htons(80)}, {Addr("10.0.0.2"), htons(81)}}},
      {"", {{0, 0}}},
      {",;", {{0, 0}, {0, 0}, {0, 0}}},
      {"10.0.0.1:0;10.0.0.2:70000", {{0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    Pairs got = {{1, 1}};  // kept: the list is not cleared
    // The result is 0 even when elements were refused, so callers have to look for zero addresses
    // in the list.
    EXPECT_EQ(StrToInAddrs(c.text, &got), 0);
    Pairs expected = {{1, 1}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(got, expected) << c.text;
  }
}

TEST(ParseSubnetMaskTest, AcceptsAddressSlashZeroToThirtyTwo) {
  const struct {
    const char* text;
    bool ok;
    const char* subnet;  // nullptr: 0
    uint8_t bits;
  } cases[] = {
      {"192.168.1.0/24", true, "192.168.1.0", 24},
      {"10.0.0.0/0", true, "10.0.0.0", 0},
      {"10.0.0.7/32", true, "10.0.0.7", 32},
      {"0.0.0.0/8", true, "0.0.0.0", 8},
      {"192.168.1.0", false, nullptr, 32},
      {"", false, nullptr, 32},
      {"192.168.1.0/24/1", false, nullptr, 32},
      {"192.168.1.0/", false, nullptr, 32},
      {"192.168.1.0/33", false, nullptr, 32},
      {"192.168.1.0/300", false, nullptr, 32},
      {"192.168.1.0/-1", false, nullptr, 32},
      {"192.168.1.0/24 ", false, nullptr, 32},
      {"192.168.1.0/2x", false, nullptr, 32},
      {"net/16", false, nullptr, 32},
      {"192.168.1/16", false, nullptr, 32},
  };
  for (const auto& c : cases) {
    uint32_t subnet = 99;
    uint8_t bits = 99;
    EXPECT_EQ(ParseSubnetMask(c.text, &subnet, &bits), c.ok) << c.text;
    EXPECT_EQ(subnet, c.subnet ? Addr(c.subnet) : 0u) << c.text;
    EXPECT_EQ(bits, c.bits) << c.text;
  }
  // Both outputs may be null, which leaves a pure validity check.
  EXPECT_TRUE(ParseSubnetMask("10.0.0.0/8", nullptr, nullptr));
}

}  // namespace
}  // namespace dovex::orvo::common
