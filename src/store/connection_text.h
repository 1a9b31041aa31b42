// Text of the IPv4 endpoints that connection reports carry. An address holds
// the four octets with the first octet in the least significant byte (the
// network-order bytes as laid out in memory on a little-endian host): the
// value with bytes 10, 1, 2, 3 from the least significant is 10.1.2.3.
#pragma once

#include <cstdint>
#include <string>

namespace dovex::orvo::store::qn {

// Dotted text of `address`, such as "10.1.2.3".
std::string Ipv4Text(uint32_t address);

// Dotted address, ":" and the port as the decimal of the whole value (no byte
// swap, no range check), such as "10.1.2.3:8080".
std::string EndpointText(uint32_t address, uint32_t port);

}  // namespace dovex::orvo::store::qn
