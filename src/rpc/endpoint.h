#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace dovex::orvo::rpc {

// An IPv4 address and port. `ip` is in host byte order (127.0.0.1 is
// 0x7f000001). Printed as "a.b.c.d:port".
struct EndPoint {
  uint32_t ip = 0;
  int port = 0;

  EndPoint() = default;
  EndPoint(uint32_t ip_host_order, int port_number) : ip(ip_host_order), port(port_number) {}

  std::string ToString() const;
  std::string IpString() const;
  bool operator==(const EndPoint& o) const { return ip == o.ip && port == o.port; }
  bool operator!=(const EndPoint& o) const { return !(*this == o); }
  bool operator<(const EndPoint& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};

std::ostream& operator<<(std::ostream& os, const EndPoint& ep);

// Parses "ip:port" with a numeric IPv4 address. Returns false on anything
// else (no host names, ports outside 0..65535).
bool ParseEndPoint(const std::string& text, EndPoint* out);

// As ParseEndPoint, but the host part may also be a host name, resolved to
// its first IPv4 address. Blocks while resolving.
bool ResolveEndPoint(const std::string& text, EndPoint* out);

}  // namespace dovex::orvo::rpc

template <>
struct std::hash<dovex::orvo::rpc::EndPoint> {
  size_t operator()(const dovex::orvo::rpc::EndPoint& ep) const noexcept {
    return std::hash<uint64_t>()((uint64_t(ep.ip) << 16) ^ uint64_t(ep.port));
  }
};
