#pragma once

namespace dovex::orvo::rpc::detail {

// Waits up to `timeout_ms` for a quit request (see IsAskedToQuit).
void WaitForQuitRequest(int timeout_ms);

// Tests only: forgets every quit request so far, so that the next test of
// the process starts as a fresh process would. The handlers stay installed.
void ResetQuitRequestForTests();

}  // namespace dovex::orvo::rpc::detail
