#pragma once

// Waiting on coordination futures without letting their failures escape as
// exceptions: the master reports store failures as a false result and a text.

#include <exception>
#include <string>

#include "common/coordinator/error.h"
#include "common/coordinator/future.h"

namespace dovex::orvo::store {

// The result of `future`. A future that cannot deliver one (broken promise,
// result taken already, no state) gives a default result whose error (code
// -1) carries the reason.
template <class Result>
Result Await(common::coordinator::future::Future<Result> future) {
  try {
    return future.Get();
  } catch (const std::exception& e) {
    Result failed{};
    failed.error = common::coordinator::Error(-1, e.what());
    return failed;
  }
}

// The text of a failure; never empty, so that a caller can tell a failure by
// its text alone.
inline std::string FailureText(const common::coordinator::Error& error) {
  const std::string message = error.Message();
  return message.empty() ? "coordinator error code " + std::to_string(error.Code()) : message;
}

}  // namespace dovex::orvo::store
