#pragma once

#include <cstdint>

namespace dovex::orvo::store::qn {

// Raises the process's soft limit of open descriptors (RLIMIT_NOFILE) to
// its hard limit, so that every connection the host allows the master can
// be served; logs the limit in force at info (a failure at warning).
// Returns that limit, or -1 when it cannot be read.
int64_t RaiseOpenFileLimit();

}  // namespace dovex::orvo::store::qn
