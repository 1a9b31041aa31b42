/*
 * Checks how ReadMasterList turns a text of endpoints into a list of masters, and what it reports
 * when it refuses one. Accepted texts are compared with the masters appended to the output,
 * refused ones with the exact message and the masters read before the fault. Two helpers build
 * lists at and just past the entry limit.
 */
#include "common/master_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

// 127.0.0.1:1 to 127.0.0.1:<count>.
std::vector<std::string> MastersOnPorts(std::size_t count) {
  // Ports start at 1 because port 0 is refused as an endpoint.
  std::vector<std::string> masters;
  for (std::size_t port = 1; port <= count; ++port) {
    masters.push_back("127.0.0.1:" + std::to_string(port));
  }
  return masters;
}

// Puts a comma before each entry once the list has text: {"a", "b"} gives "a,b".
std::string Joined(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& entry : entries) list += (list.empty() ? "" : ",") + entry;
  return list;
}

TEST(MasterListTest, EachMasterOnceInTheListsOrder) {
  struct Case {
    std::string value;
    std::vector<std::string> masters;
  };
  const Case cases[] = {
      {"", {}},
      {" , ;", {}},
      {"127.0.0.2:9210, 127.0.0.1:9210", {"127.0.0.2:9210", "127.0.0.1:9210"}},
      {"127.0.0.2:9210;127.0.0.1:9210", {"127.0.0.2:9210", "127.0.0.1:9210"}},
      {"127.0.0.1:9210,", {"127.0.0.1:9210"}},
      {",127.0.0.1:9210", {"127.0.0.1:9210"}},
      {"127.0.0.2:9210,,\t127.0.0.1:9210 ", {"127.0.0.2:9210", "127.0.0.1:9210"}},
      {"127.0.0.1:9210,127.0.0.1:9210", {"127.0.0.1:9210"}},
      // The same master however written; the first occurrence keeps its place.
      {"127.0.0.1:09210;127.0.0.2:1, 127.0.0.1:9210", {"127.0.0.1:9210", "127.0.0.2:1"}},
      {Joined(MastersOnPorts(kMaxMasterEntries)), MastersOnPorts(kMaxMasterEntries)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.value + '"');
    // The prefilled values show that masters are appended to what the vector holds, and that
    // success leaves the refusal text alone.
    std::vector<std::string> masters = {"kept"};
    std::string refusal = "untouched";
    ASSERT_TRUE(ReadMasterList(c.value, &masters, &refusal));
    EXPECT_EQ(refusal, "untouched");
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.masters.begin(), c.masters.end());
    EXPECT_EQ(masters, expected);
  }
}

TEST(MasterListTest, RefusalNamesTheFirstFault) {
  struct Case {
    std::string value;
    std::vector<std::string> before;  // the masters read before the fault
    std::string refusal;
  };
  // Begins with the quote that closes the entry, so each case adds only the entry's own text.
  const std::string not_endpoint = "\" is not ip:port, port 1 to 65535";
  // In the last case the separators add nothing to the count, but the repeated port 1 does: 1 + 64
  // entries. The 65th is port 64, so ports 1 to 63 have been read when the list is refused. The
  // newline case shows that a newline is not trimmed as blanks and tabs are, and is escaped in the
  // message.
  const Case cases[] = {
      {"127.0.0.1:9210, 127.0.0.1", {"127.0.0.1:9210"},
       "qn_addr_list entry \"127.0.0.1" + not_endpoint},
      {"127.0.0.1:0;127.0.0.2", {}, "qn_addr_list entry \"127.0.0.1:0" + not_endpoint},
      {"master1:9210", {}, "qn_addr_list entry \"master1:9210" + not_endpoint},
      {"127.0.0.1:9210 x", {}, "qn_addr_list entry \"127.0.0.1:9210 x" + not_endpoint},
      {std::string("127.0.0.1:1\n", 12), {},
       "qn_addr_list entry \"127.0.0.1:1\\x0a" + not_endpoint},
      // Entries count, empty ones aside, repeated or not.
      {Joined(MastersOnPorts(kMaxMasterEntries + 1)), MastersOnPorts(kMaxMasterEntries),
       "qn_addr_list has more than 64 entries"},
      {"127.0.0.1:1," + std::string(kMaxMasterEntries, ';') + "," +
           Joined(MastersOnPorts(kMaxMasterEntries)),
       MastersOnPorts(kMaxMasterEntries - 1), "qn_addr_list has more than 64 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.value + '"');
    std::vector<std::string> masters;
    std::string refusal;
    EXPECT_FALSE(ReadMasterList(c.value, &masters, &refusal));
    EXPECT_EQ(refusal, c.refusal);
    // A refusal does not roll back: masters ahead of the fault stay in the output.
    EXPECT_EQ(masters, c.before);
  }
  std::vector<std::string> masters;
  EXPECT_FALSE(ReadMasterList("127.0.0.1", &masters));  // no refusal asked for
}

}  // namespace
}  // namespace dovex::orvo::common
