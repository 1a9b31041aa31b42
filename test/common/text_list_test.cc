/*
 * Runs tables of inputs through SplitList and IsPlainDecimal, with one direct check of TrimBlanks.
 */
#include "common/text_list.h"

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

TEST(TextListTest, SplitsTrimsAndDropsEmptyEntries) {
  struct Case {
    const char* list;
    const char* separators;
    std::vector<std::string> entries;
  };
  // Blanks around an entry go, blanks inside it stay: with "," alone, "a b,c" gives "a b" and "c".
  // An entry with nothing left is dropped, so " , ;" gives an empty list.
  const Case cases[] = {
      {"", ",;", {}},
      {" , ;", ",;", {}},
      {"a", ",;", {"a"}},
      {" 10.0.0.1:9210 ,\t10.0.0.2:9210;10.0.0.3 ", ",;", {"10.0.0.1:9210", "10.0.0.2:9210", "10.0.0.3"}},
      {"a;b,c", ",", {"a;b", "c"}},
      {"a b,c", ",", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitList(c.list, c.separators), c.entries) << '"' << c.list << '"';
  }
  EXPECT_EQ(TrimBlanks(" \t x y \t"), "x y");
}

// Signs, blanks and points are refused too; 2147483648, one past the int32_t maximum, is still
// accepted.
TEST(TextListTest, PlainDecimalsAreDigitsWithoutALeadingZero) {
  const struct {
    const char* text;
    bool decimal;
  } cases[] = {{"0", true},    {"10", true},  {"2147483648", true}, {"", false},
               {"00", false},  {"07", false}, {"-1", false},        {"+1", false},
               {"1 ", false},  {"1.5", false}};
  for (const auto& c : cases) EXPECT_EQ(c.decimal, IsPlainDecimal(c.text)) << c.text;
}

}  // namespace
}  // namespace dovex::orvo::common
