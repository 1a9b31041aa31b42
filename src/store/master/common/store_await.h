#pragma once

// Waiting on coordination futures without letting their failures escape as
// exceptions: the master reports store failures as a false result and a text.

#include <exception>
#include <string>

#include "common/coordinator/error.h"
#include "common/coordinator/future.h"
#include "common/coordinator/result.h"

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

// The transaction result of `done`, a transaction operation's future (a
// Do); a failed one when the store answered none.
inline common::coordinator::TxnResult AwaitTxn(
    common::coordinator::future::Future<common::coordinator::OpResult> done) {
  common::coordinator::TxnResult answer;
  try {
    const common::coordinator::OpResult result = done.Get();
    if (result.HasTxnResult()) return result.GetTxnResult();
    answer.error = common::coordinator::Error(-1, "the store answered no transaction result");
  } catch (const std::exception& e) {
    answer.error = common::coordinator::Error(-1, e.what());
  }
  return answer;
}

// The text of a failure; never empty, so that a caller can tell a failure by
// its text alone.
inline std::string FailureText(const common::coordinator::Error& error) {
  const std::string message = error.Message();
  return message.empty() ? "coordinator error code " + std::to_string(error.Code()) : message;
}

}  // namespace dovex::orvo::store
