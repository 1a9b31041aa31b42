#include "store/master/quarnel/process/listen_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/master_list.h"

namespace dovex::orvo::store::qn {
namespace {

TEST(ListenAddressTest, FirstCandidateThatIsAMastersHostWins) {
  struct Case {
    const char* local;
    const char* masters;
    int port;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:9210", 9210, "127.0.0.1:9210"},
      // Candidate order decides; the port is always qn_port.
      {"10.0.0.5,127.0.0.1", "127.0.0.1:9210,10.0.0.5:9210", 9300, "10.0.0.5:9300"},
      {"10.0.0.9,127.0.0.1", "127.0.0.1:9999", 9210, "127.0.0.1:9210"},
      // The whole host must match: no prefix or substring of another host.
      {"10.0.0.1", "10.0.0.12:9210", 9210, nullptr},
      {"10.0.0.1", "110.0.0.1:9210", 9210, nullptr},
      {"0.0.1", "10.0.0.1:9210", 9210, nullptr},
      {"10.0.0.1", "10.0.0.12:9210,10.0.0.1:9210", 9210, "10.0.0.1:9210"},
      // Blanks around entries do not count; empty entries match nothing.
      {" 10.0.0.2 ", "10.0.0.1:1, 10.0.0.2:2", 9210, "10.0.0.2:9210"},
      {"127.0.0.1", "", 9210, nullptr},
      {"", "127.0.0.1:9210", 9210, nullptr},
      {",", ":9210", 9210, nullptr},
      // The masters are read as the check reads them: ';' separates too, and a
      // list that the check refuses names no master.
      {"10.0.0.3", "10.0.0.2:9210;10.0.0.3:9210", 9210, "10.0.0.3:9210"},
      {"10.0.0.3", "10.0.0.3", 9210, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " in " + c.masters);
    std::vector<std::string> masters;
    common::ReadMasterList(c.masters, &masters);
    std::string address = "untouched";
    EXPECT_EQ(ChooseListenAddress(c.local, masters, c.port, &address), c.chosen != nullptr);
    EXPECT_EQ(address, c.chosen != nullptr ? c.chosen : "untouched");
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
