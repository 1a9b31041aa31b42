#include "text/utf8_prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace dovex::orvo::text {
namespace {

TEST(Utf8PrefixTest, CutsBeforeACharacterThatWouldNotFitWhole) {
  const std::string a63(63, 'a');
  const struct {
    std::string text;
    size_t max_bytes;
    std::string prefix;
  } cases[] = {
      {"", 4, ""},
      {"abc", 3, "abc"},
      {"abcdef", 4, "abcd"},
      {a63 + "\xC3\xA9", 64, a63},                    // é, 2 bytes, across the cut
      {a63 + "\xC3\xA9", 65, a63 + "\xC3\xA9"},       // it fits
      {"ab\xE2\x82\xAC", 4, "ab"},                    // €, 3 bytes, cut after its first
      {"ab\xE2\x82\xAC", 3, "ab"},
      {"ab\xE2\x82\xAC" "c", 5, "ab\xE2\x82\xAC"},   // cut just after it
      {"a\xF0\x9F\x98\x80", 4, "a"},                  // 😀, 4 bytes, cut after its third
      {"\xF0\x9F\x98\x80", 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(Utf8Prefix(c.text, c.max_bytes)), c.prefix)
        << '"' << c.text << "\" at " << c.max_bytes;
  }
}

}  // namespace
}  // namespace dovex::orvo::text
