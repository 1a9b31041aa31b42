#pragma once

#include <string>

namespace dovex::orvo::store::qn {

// The pid/lock file that keeps a second master off a host.
inline constexpr const char* kQuarnelPidFile = "/var/run/orvo_quarnel.pid";

// Takes an exclusive, non-blocking flock on `lock_file` (created with mode
// 0644 when absent) and holds it for the rest of the process; the file then
// holds "<executable path>, pid: <pid>" and nothing else (it is truncated
// first). Returns true when this process holds the lock; false, after an
// error line, when the file cannot be opened ("Open lock file failed:...")
// or another process holds the lock ("Quarnel(<its record>) is exist.").
// Called once per process, on the main thread.
bool IsSingleServiceRunning(const std::string& lock_file);
inline bool IsSingleServiceRunning() { return IsSingleServiceRunning(kQuarnelPidFile); }

}  // namespace dovex::orvo::store::qn
