#pragma once

// Reading the log-settings file (Boost.Log settings syntax, section "Core").
// Logger::Initialize is the user; the parsers are here so they can be checked
// on their own. Every parser throws std::runtime_error with the message
// "invalid value of" + key + ":" + value when the value does not fit.

#include <cstdint>
#include <string>

#include <boost/log/sinks/text_file_backend.hpp>

#include "common/log_severity.h"

namespace dovex::orvo {

// An unsigned decimal number: digits only (no sign, blank or suffix) that fit
// T. Made for uint32_t and uint64_t.
template <typename T>
T param_cast_to_int(const char* key, const std::string& value);

// A weekly rotation time: weekday (0 Sunday .. 6 Saturday) and time of day.
struct RotationTime {
  int weekday;
  int hour;
  int minute;
  int second;
};

// "Sun[day] hh:mm:ss" (English weekday names, as written, then blanks). A
// time without a weekday or with a day of the month is refused: the rotation
// is weekly.
RotationTime ParseRotationTime(const char* key, const std::string& value);
boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(
    const char* key, const std::string& value);

// The threshold of a `Filter` value "%Severity% >= <level>" (that level) or
// "%Severity% > <level>" (the next one), blanks around the operator optional.
// Throws for any other form, since the master honours only a threshold on
// the severity, and for a word that is no level name.
logger::severity_level ParseFilterThreshold(const std::string& filter);

}  // namespace dovex::orvo
