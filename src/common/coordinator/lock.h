// The lock component of a coordination client: distributed locks held under
// a lease.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/coordinator/error.h"
#include "common/coordinator/future.h"
#include "common/coordinator/slice.h"

namespace dovex::orvo::common::coordinator {

struct LockResult {
  Error error;
  int64_t revision = 0;
  Slice<unsigned char> key;  // the ownership key to give to Unlock
};

struct UnlockResult {
  Error error;
  int64_t revision = 0;
};

class Lock {
 public:
  virtual ~Lock() = default;
  virtual future::Future<LockResult> AcquireLock(const Slice<unsigned char>& name,
                                                 int64_t ttl_seconds,
                                                 std::function<void(const std::string&, int)> callback) = 0;
  virtual future::Future<UnlockResult> Unlock(const Slice<unsigned char>& key) = 0;
};

}  // namespace dovex::orvo::common::coordinator
