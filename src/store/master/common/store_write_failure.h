#pragma once

#include <string>

namespace dovex::orvo::store {

// What a failed store write means for the writer, read from the failure's text
// (the store client hands failures on as text).
enum class StoreWriteFailure {
  // Worth another attempt: the store did not answer, timed out, lost its
  // leader, or the connection broke.
  kTransient,
  // The store will never take this record as it is: it is larger than the
  // store's request limit ("etcdserver: request is too large", or the
  // coordination client's own message limit). Retrying changes nothing.
  kTooLarge,
  // The fence refused the write or the store found the election key gone:
  // this master no longer leads ("quarnel is not leader: ...").
  kNotLeader,
  // The store has no room ("database space exceeded"): it refuses every write
  // until an operator makes room. Worth retrying, slowly; the shortage itself
  // is logged once a minute (store_space.h).
  kNoSpace,
};

StoreWriteFailure ClassifyStoreWriteFailure(const std::string& error);

// True when a write that failed with the store client's `code` may still
// land, or may have landed: the call ended without the store's answer
// (deadline passed, connection broken or not made, call cancelled, or an
// answer gRPC could not read). Every other code is an answer in which the
// store, or the fence before it, refused the write.
bool IsUnansweredWrite(int code);

// "transient", "too large", "not leader" or "no space", for log lines.
const char* StoreWriteFailureName(StoreWriteFailure failure);

}  // namespace dovex::orvo::store
