#pragma once

#include <map>
#include <string>

namespace dovex::orvo::logger {

// The six severity levels. The values are those of the logging library's
// trivial levels, so a level converts to and from them by value.
enum severity_level : int {
  trace = 0,
  debug = 1,
  info = 2,
  warning = 3,
  error = 4,
  fatal = 5,
};

// The next higher level; fatal stays fatal.
severity_level AdvanceLogLevel(severity_level level);

// Names a settings file may use for a level ("warn" and "err" included),
// compared case-sensitively. Built during static initialisation, never changed.
const std::map<std::string, severity_level>& SeverityNames();

}  // namespace dovex::orvo::logger
