// The master's identity as storage nodes see it in every heartbeat and
// bootstrap answer: a fixed version and name. Neither changes, and the name is
// not this instance's listening address.
#pragma once

#include <cstdint>
#include <string>

namespace dovex::orvo::store::qn {

class Quarnel {
 public:
  // The one record, built on first use.
  static const Quarnel& GetInstance();

  uint64_t version() const { return version_; }
  const std::string& name() const { return name_; }

 private:
  Quarnel() = default;

  const uint64_t version_ = 1000;
  const std::string name_ = "127.0.0.1:9001";
};

}  // namespace dovex::orvo::store::qn
