/*
 * Converts endpoints between dotted text and a host-order number with a port. ResolveEndPoint
 * tries ParseEndPoint first, so a numeric address skips the blocking lookup. Both cut the text
 * with SplitHostPort and write `out` only on success.
 */
#include "rpc/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

namespace dovex::orvo::rpc {

std::string EndPoint::IpString() const {
  char buf[INET_ADDRSTRLEN];
  in_addr addr;
  addr.s_addr = htonl(ip);
  inet_ntop(AF_INET, &addr, buf, sizeof(buf));
  return buf;
}

std::string EndPoint::ToString() const { return IpString() + ":" + std::to_string(port); }

std::ostream& operator<<(std::ostream& os, const EndPoint& ep) { return os << ep.ToString(); }

namespace {

// Splits "host:port"; the port must be all digits and at most 65535.
bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  // Refuses an empty host or port: ":80" has its colon at 0, and "a:" has nothing after it.
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  const std::string port_text = text.substr(colon + 1);
  // Five characters keep strtol far from overflow: "00080" passes as 80, "000080" is refused.
  if (port_text.size() > 5) return false;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
  }
  const long value = std::strtol(port_text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  *host = text.substr(0, colon);
  *port = static_cast<int>(value);
  return true;
}

}  // namespace

bool ParseEndPoint(const std::string& text, EndPoint* out) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(text, &host, &port)) return false;
  in_addr addr;
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  out->ip = ntohl(addr.s_addr);
  out->port = port;
  return true;
}

bool ResolveEndPoint(const std::string& text, EndPoint* out) {
  if (ParseEndPoint(text, out)) return true;
  std::string host;
  int port = 0;
  if (!SplitHostPort(text, &host, &port)) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // With a null service the lookup sets no port, so the port comes from the text.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  // Copied out before freeaddrinfo, which releases the memory `sin` points into.
  out->ip = ntohl(sin->sin_addr.s_addr);
  out->port = port;
  freeaddrinfo(result);
  return true;
}

}  // namespace dovex::orvo::rpc
