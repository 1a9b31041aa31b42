/*
 * Pins how byte counts read at unit edges: whole multiples drop their decimals, and the unit
 * follows the unrounded count, so 1048575 prints as "1024.0 KiB" and not as "1 MiB".
 */
#include "common/byte_size_text.h"

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

TEST(ByteSizeTextTest, FormatByteSize) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.50 KiB"},
      {1000000, "976.56 KiB"},
      {1048575, "1024.0 KiB"},
      {134217728, "128 MiB"},
      {4294967295u, "4.00 GiB"},
      {uint64_t{1} << 60, "1 EiB"},
      {UINT64_MAX, "16.00 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace dovex::orvo::common
