#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/grow_only_sharded_map.h"

namespace dovex::orvo::common {

// Addresses are IPv4 in network byte order. A subnet is (address, bit count):
// the mask has `bits` leading one bits (32 or more: the full mask, 0: empty).

// What the interface lookups return when no local interface matches.
constexpr uint32_t LOCAL_INADDR_NOT_FOUND = 0xFFFFFFFFu;

// Scans the local interfaces and returns the address of the first IPv4 one
// inside the subnet, or LOCAL_INADDR_NOT_FOUND. 127.0.0.1 matches only when
// `subnet` is exactly 127.0.0.1, so (0, 0) gives the first non-loopback one.
uint32_t GetLocalInAddr(uint32_t subnet, uint8_t bits);

// As GetLocalInAddr, answered from a process-wide cache once a lookup of the
// same (subnet, bits) has found an address. Cached answers are kept for the
// life of the process, even if the interface changes later.
uint32_t GetSubnetIP(uint32_t subnet, uint8_t bits);

// Dotted text of GetSubnetIP(subnet, bits); empty when nothing matches or when
// `subnet` is 0.
std::string GetSubnetIPStr(uint32_t subnet, uint8_t bits);

// GetSubnetIP of an "address/bits" text (see ParseSubnetMask), which may be
// LOCAL_INADDR_NOT_FOUND; `default_addr` when the text is empty or malformed.
uint32_t GetSubnetIP(const std::string& subnet_mask, uint32_t default_addr);

// The host name; empty if the system would not tell it.
const std::string& GetHostname();
// Dotted text of GetHostIP(); empty if the host name is unknown.
const std::string& GetHostIPStr();
// The first non-loopback IPv4 interface address, LOCAL_INADDR_NOT_FOUND when
// there is none, 0 if the host name is unknown.
uint32_t GetHostIP();

// The host's name and address and the cache of subnet lookups. The functions
// above use one process-wide instance built on first use; tests build their
// own around a fake interface scan.
class LocalAddressInfo {
 public:
  // Answers GetLocalInAddr's question; called without any lock held.
  using InterfaceScan = std::function<uint32_t(uint32_t subnet, uint8_t bits)>;

  explicit LocalAddressInfo(InterfaceScan scan);
  LocalAddressInfo(const LocalAddressInfo&) = delete;
  LocalAddressInfo& operator=(const LocalAddressInfo&) = delete;

  static LocalAddressInfo& GetInstance();

  uint32_t SubnetIP(uint32_t subnet, uint8_t bits);
  std::string SubnetIPStr(uint32_t subnet, uint8_t bits);

  const std::string& hostname() const { return hostname_; }
  const std::string& host_ip_str() const { return host_ip_str_; }
  uint32_t host_ip() const { return host_ip_; }

 private:
  struct CachedAddress {
    uint32_t addr;
    std::string text;
  };

  // Looks the subnet up in the cache, scanning and caching on a miss; null
  // when nothing matches (such misses are not cached).
  const CachedAddress* Lookup(uint32_t subnet, uint8_t bits);

  InterfaceScan scan_;
  std::string hostname_;
  std::string host_ip_str_;
  uint32_t host_ip_ = 0;
  // Key: subnet address << 8 | bit count.
  GrowOnlyShardedMap<uint64_t, CachedAddress> subnet_cache_;
};

}  // namespace dovex::orvo::common
