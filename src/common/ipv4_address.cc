#include "common/ipv4_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <string_view>

namespace dovex::orvo::common {
namespace {

// Parses a dotted quad after optional leading white space; nothing may follow.
bool ParseInAddr(std::string_view text, uint32_t* addr) {
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
    ++start;
  }
  // inet_pton wants a terminated string; a dotted quad has at most 15 chars.
  text.remove_prefix(start);
  // The limit also bounds the copy: 15 characters and the terminator fill buf exactly.
  if (text.empty() || text.size() > 15) return false;
  char buf[16];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  in_addr parsed{};
  if (inet_pton(AF_INET, buf, &parsed) != 1) return false;
  *addr = parsed.s_addr;
  return true;
}

// Parses a decimal number of at most `max_digits` plain digits, no larger than
// `max`.
bool ParseDecimal(std::string_view text, size_t max_digits, uint32_t max, uint32_t* value) {
  // The digit limit keeps the sum from overflowing: five digits reach 99999 at most, so the range
  // check can wait until after the loop. Leading zeros count as digits, so 00080 is 80 but 000080
  // is refused as a port.
  if (text.empty() || text.size() > max_digits) return false;
  uint32_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint32_t>(c - '0');
  }
  if (result > max) return false;
  *value = result;
  return true;
}

}  // namespace

std::string InAddrToStr(uint32_t addr) {
  in_addr in{};
  in.s_addr = addr;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in, buf, sizeof(buf));
  return buf;
}

std::string InAddrToStr(uint32_t addr, uint16_t port) {
  return InAddrToStr(addr) + ":" + std::to_string(ntohs(port));
}

uint32_t StrToInAddr(const std::string& text) {
  uint32_t addr = 0;
  return ParseInAddr(text, &addr) ? addr : 0;
}

uint32_t StrToInAddr(const std::string& text, uint16_t* port) {
  uint16_t unused;
  if (port == nullptr) port = &unused;
  *port = 0;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return StrToInAddr(text);

  const std::string_view view(text);
  uint32_t addr = 0;
  uint32_t number = 0;
  if (!ParseInAddr(view.substr(0, colon), &addr) ||
      !ParseDecimal(view.substr(colon + 1), 5, 65535, &number) || number == 0) {
    return 0;
  }
  *port = htons(static_cast<uint16_t>(number));
  return addr;
}

int StrToInAddrs(const std::string& text,
                 std::vector<std::pair<uint32_t, uint16_t>>* addrs) {
  size_t start = 0;
  while (true) {
    // An empty text still appends one (0, 0) pair, and "a,,b" gives three elements. A bad element
    // also becomes (0, 0), so positions in the list are kept.
    const size_t end = text.find_first_of(",;", start);
    const std::string element =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    uint16_t port = 0;
    const uint32_t addr = StrToInAddr(element, &port);
    addrs->emplace_back(addr, port);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}

bool ParseSubnetMask(const std::string& text, uint32_t* subnet, uint8_t* bits) {
  if (subnet != nullptr) *subnet = 0;
  if (bits != nullptr) *bits = 32;
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;

  const std::string_view view(text);
  uint32_t addr = 0;
  uint32_t length = 0;
  if (!ParseInAddr(view.substr(0, slash), &addr) ||
      !ParseDecimal(view.substr(slash + 1), 2, 32, &length)) {
    return false;
  }
  if (subnet != nullptr) *subnet = addr;
  if (bits != nullptr) *bits = static_cast<uint8_t>(length);
  return true;
}

bool ParseAddressOrNetwork(const std::string& text, uint32_t* addr, uint8_t* bits) {
  if (text.find('/') != std::string::npos) return ParseSubnetMask(text, addr, bits);
  *addr = StrToInAddr(text);
  *bits = 32;
  return *addr != 0;
}

}  // namespace dovex::orvo::common
