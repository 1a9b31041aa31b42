// Leader elections of a coordination client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/coordinator/error.h"
#include "common/coordinator/future.h"
#include "common/coordinator/result.h"

namespace dovex::orvo::common::coordinator {

// The key under which a campaign holds leadership.
struct LeaderKey {
  std::string name;
  std::string key;
  int64_t rev = 0;
  int64_t lease = 0;
};

struct CampaignResult {
  Error error;
  int64_t revision = 0;
  LeaderKey leader;
};

struct ProclaimResult {
  Error error;
  int64_t revision = 0;
};

struct ResignResult {
  Error error;
  int64_t revision = 0;
  LeaderKey leader;
};

// The current leader's record; its value is the leader's campaign value.
struct LeaderResult {
  Error error;
  int64_t revision = 0;
  KeyValue kv;
};

class Election {
 public:
  virtual ~Election() = default;
  virtual future::Future<CampaignResult> Campaign(const std::string& value) = 0;
  virtual future::Future<ProclaimResult> Proclaim(const LeaderKey& leader,
                                                  const std::string& value) = 0;
  virtual future::Future<ResignResult> Resign(const LeaderKey& leader) = 0;
  virtual future::Future<LeaderResult> Leader(const std::string& name) = 0;
  virtual Error Observe(const std::string& name, std::function<void(LeaderResult)> callback) = 0;
};

}  // namespace dovex::orvo::common::coordinator
