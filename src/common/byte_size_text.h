#pragma once

#include <cstdint>
#include <string>

namespace dovex::orvo::common {

// A size in readable units of 1024: "1023 B", "1 KiB", "128 MiB" for an exact
// multiple of the unit, else the quotient with 2 decimals, or 1 or 0 when the
// text would be longer than 10 characters ("1.50 KiB", "976.56 KiB",
// "1024.0 KiB", "4.00 GiB"). Units go up to " EiB".
std::string FormatByteSize(uint64_t bytes);

}  // namespace dovex::orvo::common
