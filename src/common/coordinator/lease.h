// The lease component of a coordination client: leases that keys are bound
// to and that are kept alive while their holder runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/coordinator/error.h"
#include "common/coordinator/future.h"
#include "common/coordinator/slice.h"

namespace dovex::orvo::common::coordinator {

// The lease operation record that a LeaseOption changes.
struct LeaseOp {
  bool attached_keys = false;
};

struct LeaseStatus {
  int64_t id = 0;
  int64_t ttl = 0;
};

struct LeaseGrantResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;
  int64_t ttl = 0;
};

struct LeaseRevokeResult {
  Error error;
  int64_t revision = 0;
};

struct LeaseTimeToLiveResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;
  int64_t ttl = 0;
  int64_t granted_ttl = 0;
  std::vector<Slice<unsigned char>> keys;
};

struct LeaseLeasesResult {
  Error error;
  int64_t revision = 0;
  std::vector<LeaseStatus> leases;
};

// Handed to a keep-alive receiver; a ttl of 0 or less means the lease is no
// longer kept alive.
struct LeaseKeepAliveResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;
  int64_t ttl = 0;
  // A renewal: when its request was sent (steady clock). The store renewed
  // the lease after that, so it lives at least ttl seconds from `sent`, however
  // late the answer arrived. The clock's zero in results that are no renewal.
  std::chrono::steady_clock::time_point sent{};
};

class Lease {
 public:
  virtual ~Lease() = default;
  virtual future::Future<LeaseGrantResult> Grant(int64_t ttl_seconds) = 0;
  virtual future::Future<LeaseRevokeResult> Revoke(int64_t lease_id) = 0;
  virtual future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t lease_id) = 0;
  virtual future::Future<LeaseLeasesResult> Leases() = 0;
  virtual Error KeepAlive(int64_t lease_id,
                          std::function<void(const LeaseKeepAliveResult&)> receiver) = 0;
  virtual Error Close() = 0;
};

}  // namespace dovex::orvo::common::coordinator
