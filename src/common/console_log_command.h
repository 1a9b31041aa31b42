#pragma once

#include <string>

#include "common/console_request.h"

namespace dovex::orvo::common::console {

// Result of ExecuteLogCommand when its options are not understood; the answer
// then holds a usage line.
inline constexpr int kLogCommandUsage = 22;

// The console command "log": exactly one option of
//   --disable, --enable     switch all logging off / on ("log disabled" /
//                           "log enabled"; the option's value is ignored)
//   --status                "enabled" or "disabled"
//   --get_level             the name of the current core severity level
//   --set_level=<name>      trace, debug, info, warning, error or fatal
//                           (exact): "log level set to <name>"
// Replaces *answer and returns 0, or kLogCommandUsage with a usage line in
// *answer (wrong option count, unknown option, unknown level), or -1 when an
// argument is null (nothing touched). Acts on the process-wide Logger.
int ExecuteLogCommand(const CommandParams* params, std::string* answer);

}  // namespace dovex::orvo::common::console
