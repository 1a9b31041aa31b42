/*
 * Finds this machine's IPv4 address inside a given subnet and remembers the answers. The free
 * functions go through one process-wide LocalAddressInfo, whose constructor reads the host name
 * and address once; subnet lookups pass through Lookup, which scans the interfaces only on a cache
 * miss.
 */
#include "common/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "common/ipv4_address.h"

namespace dovex::orvo::common {
namespace {

// The ends are handled apart because shifting a 32-bit value by 32 is undefined. For example, 24
// gives 0xFFFFFF00.
uint32_t HostOrderMask(uint8_t bits) {
  if (bits >= 32) return 0xFFFFFFFFu;
  if (bits == 0) return 0;
  return 0xFFFFFFFFu << (32 - bits);
}

}  // namespace

uint32_t GetLocalInAddr(uint32_t subnet, uint8_t bits) {
  const uint32_t mask = htonl(HostOrderMask(bits));
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return LOCAL_INADDR_NOT_FOUND;

  uint32_t found = LOCAL_INADDR_NOT_FOUND;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so that test must come
    // first.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t addr =
        reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (addr == loopback && subnet != loopback) continue;
    // Masking both sides lets the subnet carry host bits; with 0 bits, both sides become 0 and
    // every remaining address matches.
    if ((addr & mask) == (subnet & mask)) {
      found = addr;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

LocalAddressInfo::LocalAddressInfo(InterfaceScan scan) : scan_(std::move(scan)) {
  // On failure the members keep their empty and zero defaults, but scan_ is already set, so subnet
  // lookups still work.
  char name[256] = {};
  // One byte short of the buffer, so that a cut name stays terminated.
  if (gethostname(name, sizeof(name) - 1) != 0) return;
  hostname_ = name;
  host_ip_ = scan_(0, 0);
  host_ip_str_ = InAddrToStr(host_ip_);
}

LocalAddressInfo& LocalAddressInfo::GetInstance() {
  static LocalAddressInfo instance(GetLocalInAddr);
  return instance;
}

const LocalAddressInfo::CachedAddress* LocalAddressInfo::Lookup(uint32_t subnet,
                                                                uint8_t bits) {
  // Widening before the shift keeps the top address byte, and the bit count fits the low 8 bits,
  // so different pairs never share a key.
  const uint64_t key = (uint64_t{subnet} << 8) | bits;
  if (const CachedAddress* cached = subnet_cache_.Find(key)) return cached;
  // Threads that miss together may each scan; Insert keeps the first result and gives it to all of
  // them. The returned pointer stays valid because entries are never removed.
  const uint32_t addr = scan_(subnet, bits);
  if (addr == LOCAL_INADDR_NOT_FOUND) return nullptr;
  return &subnet_cache_.Insert(key, CachedAddress{addr, InAddrToStr(addr)});
}

uint32_t LocalAddressInfo::SubnetIP(uint32_t subnet, uint8_t bits) {
  const CachedAddress* cached = Lookup(subnet, bits);
  return cached != nullptr ? cached->addr : LOCAL_INADDR_NOT_FOUND;
}

std::string LocalAddressInfo::SubnetIPStr(uint32_t subnet, uint8_t bits) {
  // SubnetIP has no such shortcut: there, subnet 0 is looked up like any other.
  if (subnet == 0) return "";
  const CachedAddress* cached = Lookup(subnet, bits);
  return cached != nullptr ? cached->text : "";
}

uint32_t GetSubnetIP(uint32_t subnet, uint8_t bits) {
  return LocalAddressInfo::GetInstance().SubnetIP(subnet, bits);
}

std::string GetSubnetIPStr(uint32_t subnet, uint8_t bits) {
  return LocalAddressInfo::GetInstance().SubnetIPStr(subnet, bits);
}

uint32_t GetSubnetIP(const std::string& subnet_mask, uint32_t default_addr) {
  if (subnet_mask.empty()) return default_addr;
  uint32_t subnet = 0;
  uint8_t bits = 32;
  if (!ParseSubnetMask(subnet_mask, &subnet, &bits)) return default_addr;
  return GetSubnetIP(subnet, bits);
}

const std::string& GetHostname() { return LocalAddressInfo::GetInstance().hostname(); }

const std::string& GetHostIPStr() { return LocalAddressInfo::GetInstance().host_ip_str(); }

uint32_t GetHostIP() { return LocalAddressInfo::GetInstance().host_ip(); }

}  // namespace dovex::orvo::common
