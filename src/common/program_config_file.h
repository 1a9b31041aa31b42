#pragma once

#include <string>

namespace dovex::orvo::common {

// The configuration file the program was started with. Everything that must
// follow the operator's choice of file (log settings, thread-pool time-out,
// coordinator authentication, RPC options) reads ProgramConfigFile(), never a
// fixed path.

// Names the program's configuration file; an empty path restores the default.
// Call it at start-up, before other threads read the file. Thread-safe.
void SetProgramConfigFile(const std::string& path);

// The file named by SetProgramConfigFile, else "/etc/orvo/orvo.conf".
// Thread-safe.
std::string ProgramConfigFile();

}  // namespace dovex::orvo::common
