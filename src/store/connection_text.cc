/*
 * Formats IPv4 endpoints, reading the octets from the least significant byte up.
 */
#include "store/connection_text.h"

namespace dovex::orvo::store::qn {

std::string Ipv4Text(uint32_t address) {
  std::string text;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet != 0) text += '.';
    // For 0x0302010A the four shifts give 10, 1, 2, 3.
    text += std::to_string((address >> (8 * octet)) & 0xFFu);
  }
  return text;
}

std::string EndpointText(uint32_t address, uint32_t port) {
  return Ipv4Text(address) + ":" + std::to_string(port);
}

}  // namespace dovex::orvo::store::qn
