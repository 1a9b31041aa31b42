#pragma once

// Error numbers of the RPC layer (enum `Errno`, e.g. ERPCTIMEDOUT = 1008).
// Calls may also fail with a system errno (ECONNREFUSED, EHOSTDOWN, ...).
#include "rpc_errno.pb.h"

namespace dovex::orvo::rpc {

// The name of an RPC error number ("ERPCTIMEDOUT" for 1008), or nullptr when
// `code` is not one of `Errno`. The text lives until the process exits.
const char* ErrnoName(int code);

}  // namespace dovex::orvo::rpc
