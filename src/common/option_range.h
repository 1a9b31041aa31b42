#pragma once

#include <optional>
#include <string>

namespace dovex::orvo::common {

// The values an option accepts: every value of its kind from `min` to `max`,
// both included; a side without a limit is open. Limits are whole numbers
// within the signed 64-bit range, since every option with a limit is a
// count, a size, a percentage, a period or a port.
struct OptionRange {
  std::optional<long> min;
  std::optional<long> max;

  bool Holds(long value) const;
  bool Holds(unsigned long value) const;
  // A NaN lies in no range that has a limit.
  bool Holds(double value) const;
  // "1 to 65535", "at least 100", "at most 10", or "any value".
  std::string Text() const;
};

// How config_options.def writes ranges.
namespace config_range {
inline constexpr OptionRange Any{};
constexpr OptionRange AtLeast(long min) { return OptionRange{min, std::nullopt}; }
constexpr OptionRange AtMost(long max) { return OptionRange{std::nullopt, max}; }
constexpr OptionRange Between(long min, long max) { return OptionRange{min, max}; }
}  // namespace config_range

}  // namespace dovex::orvo::common
