// The shape check that runs before a topology file is parsed: brackets and
// separators inside strings do not count, a document of the topology's own
// depth passes and one level more does not, and the value bound follows the
// bucket bound.
#include <string>

#include <gtest/gtest.h>

#include "store/master/quarnel/topology/topology_json_file.h"

namespace dovex::orvo::store::qn {
namespace {

TEST(TopologyJsonFileTest, TheShapeCheckCountsOnlyWhatLiesOutsideStrings) {
  const std::string many_values = "[" + std::string(size_t{kMaxBucketsPerChange} *
                                                        kTopologyJsonItemsPerBucket + 1000, ',') + "]";
  struct Case {
    const char* what;
    std::string text;
    std::string refusal;  // "" when it passes
  };
  const Case cases[] = {
      {"the topology's own depth", R"({"Host": [{"children": [{"bucket_id": "1"}]}]})", ""},
      {"one level more", R"({"Host": [{"children": [{"bucket_id": ["1"]}]}]})",
       "nested deeper than the 5 levels"},
      {"brackets in a name", R"({"name": "[[[[[[{{{{{{", "x": "]]]]]]"})", ""},
      {"an escaped quote keeps the string open", R"({"name": "a\"[[[[[[[", "y": 1})", ""},
      {"an escaped backslash closes it", R"({"name": "a\\", "y": [[[[[1]]]]]})",
       "nested deeper than the 5 levels"},
      {"a closer without an opener", "]", "a bracket closes what was never opened"},
      {"commas in strings", "[\"" + std::string(1000000, ',') + "\"]", ""},
      {"more values than the buckets take", many_values,
       "more values than " + std::to_string(kMaxBucketsPerChange) + " buckets take"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(CheckTopologyJsonShape(c.text, &why), c.refusal.empty()) << c.what << ": " << why;
    EXPECT_EQ(why.find(c.refusal), 0u) << c.what << ": " << why;
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
