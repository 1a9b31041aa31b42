/*
 * Tests values against an optional minimum and maximum, and puts the range into words. A missing
 * limit passes every value on its side.
 */
#include "common/option_range.h"

#include <cmath>

namespace dovex::orvo::common {

bool OptionRange::Holds(long value) const {
  return (!min || value >= *min) && (!max || value <= *max);
}

bool OptionRange::Holds(unsigned long value) const {
  // A negative limit lies below every unsigned value.
  const bool above_min = !min || *min <= 0 || value >= static_cast<unsigned long>(*min);
  // With a maximum of -1 no unsigned value fits. The sign is tested first because the cast would
  // turn -1 into the largest unsigned long.
  const bool below_max = !max || (*max >= 0 && value <= static_cast<unsigned long>(*max));
  return above_min && below_max;
}

bool OptionRange::Holds(double value) const {
  if (!min && !max) return true;
  if (std::isnan(value)) return false;
  return (!min || value >= static_cast<double>(*min)) &&
         (!max || value <= static_cast<double>(*max));
}

std::string OptionRange::Text() const {
  if (min && max) return std::to_string(*min) + " to " + std::to_string(*max);
  if (min) return "at least " + std::to_string(*min);
  if (max) return "at most " + std::to_string(*max);
  return "any value";
}

}  // namespace dovex::orvo::common
