// A loopback address where nothing listens, for as long as the object lives:
// connections to it are refused at once.
#pragma once

#include <string>

namespace dovex::orvo::testing {

// A socket bound, without listening, to a free port of 127.0.0.2. No test
// server (they listen on 127.0.0.1) can ever take that address, so the RPC
// layer's memory of a server that refused never falls on one of them.
class UnreachableAddress {
 public:
  UnreachableAddress();
  ~UnreachableAddress();
  UnreachableAddress(const UnreachableAddress&) = delete;
  UnreachableAddress& operator=(const UnreachableAddress&) = delete;

  // "127.0.0.2:port"; empty when no socket could be bound.
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace dovex::orvo::testing
