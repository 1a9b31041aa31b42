#pragma once

#include <cstdint>

namespace dovex::orvo::store::qn {

// Raises the process's soft limit of open descriptors (RLIMIT_NOFILE) to
// its hard limit, so that every connection the host allows the master can
// be served; logs the limit in force at info (a failure at warning).
// Returns that limit, or -1 when it cannot be read.
int64_t RaiseOpenFileLimit();

// The connections the master's server may hold under `open_file_limit`:
// three quarters of it, so that a quarter (256 at least) stays for the
// master's own connections (the store, the agents: each PG command opens
// one) and files when peers take all they can. 0 (no limit) when the limit
// is unknown (negative).
int ServedConnectionsWithin(int64_t open_file_limit);

}  // namespace dovex::orvo::store::qn
