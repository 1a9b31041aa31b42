// The slot master address list of a client's endpoints.
#include <gtest/gtest.h>

#include "common/coordinator/orvo_client/km_addresses.h"

namespace dovex::orvo::common::coordinator::orvoclient {
namespace {

TEST(KmAddressesTest, SplitsAtCommasAndSemicolonsAndDropsOnlyTheKnownPrefix) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    List addrs;
  } cases[] = {
      {"ipv4:10.0.0.1:9001;10.0.0.2:9001", {"10.0.0.1:9001", "10.0.0.2:9001"}},
      {"10.0.0.1:9001,,10.0.0.2:9001", {"10.0.0.1:9001", "", "10.0.0.2:9001"}},
      // A host whose name holds "ip" keeps every character.
      {"ship-1:9001,ip-host:9001", {"ship-1:9001", "ip-host:9001"}},
      {"xipv4:1.2.3.4:5", {"xipv4:1.2.3.4:5"}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseKmAddrs(c.text), c.addrs) << c.text;
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator::orvoclient
