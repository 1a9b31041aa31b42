#include "store/master/common/store_write_failure.h"

#include "common/coordinator/error.h"

namespace dovex::orvo::store {
namespace {

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

StoreWriteFailure ClassifyStoreWriteFailure(const std::string& error) {
  if (error.rfind("quarnel is not leader", 0) == 0) return StoreWriteFailure::kNotLeader;
  // etcd's refusal of a request above --max-request-bytes, and gRPC's refusal
  // of a message above the channel's send limit.
  if (Contains(error, "request is too large") || Contains(error, "larger than max")) {
    return StoreWriteFailure::kTooLarge;
  }
  if (common::coordinator::IsNoSpaceError(error)) return StoreWriteFailure::kNoSpace;
  return StoreWriteFailure::kTransient;
}

bool IsUnansweredWrite(int code) {
  // gRPC's status codes: CANCELLED, UNKNOWN, DEADLINE_EXCEEDED, ABORTED,
  // INTERNAL, UNAVAILABLE. etcd answers "request timed out" and "leader
  // changed" as UNAVAILABLE, after the request may have been proposed.
  switch (code) {
    case 1:
    case 2:
    case 4:
    case 10:
    case 13:
    case 14:
      return true;
    default:
      return false;
  }
}

const char* StoreWriteFailureName(StoreWriteFailure failure) {
  switch (failure) {
    case StoreWriteFailure::kTransient:
      return "transient";
    case StoreWriteFailure::kTooLarge:
      return "too large";
    case StoreWriteFailure::kNotLeader:
      return "not leader";
    case StoreWriteFailure::kNoSpace:
      return "no space";
  }
  return "unknown";
}

}  // namespace dovex::orvo::store
