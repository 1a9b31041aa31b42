#pragma once

#include <atomic>

#include "common/log_record.h"

namespace dovex::orvo::common::assertion {

// The failed-check mode: true (the start value) raises SIGABRT, false raises
// SIGKILL.
extern std::atomic<bool> g_raise_abort;

bool RaiseAbort();
void SetRaiseAbort(bool raise_abort);

// Reports the failed check `condition` at `site` (inside `signature`, the
// enclosing function's full signature) on standard output, the stack trace on
// standard error and a fatal record on channel "common", flushes the log and
// raises the mode's signal on the process. Does not return.
[[noreturn]] void Fail(const char* condition, const logger::LogSite& site, const char* signature);

}  // namespace dovex::orvo::common::assertion
