#pragma once

namespace dovex::orvo::rpc::detail {

// Waits up to `timeout_ms` for a quit request (see IsAskedToQuit).
void WaitForQuitRequest(int timeout_ms);

}  // namespace dovex::orvo::rpc::detail
