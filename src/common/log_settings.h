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

// "Sun[day] hh:mm:ss" (English weekday names, as written), or "hh:mm:ss" and
// "D[D] hh:mm:ss", which both mean Monday.
RotationTime ParseRotationTime(const char* key, const std::string& value);
boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(
    const char* key, const std::string& value);

// The threshold a `Filter` value names: the word after the first ">=", or the
// level after the word following the first ">", or else the last word. Throws
// when that word is no level name.
logger::severity_level ParseFilterThreshold(const std::string& filter);

}  // namespace dovex::orvo
