#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dovex::orvo::common {

// IPv4 addresses and ports in numeric form are in network byte order, as the
// socket interfaces hold them; in text, ports are decimal host-order numbers.
// Parsing is strict: a text that is not exactly what is asked for is refused.

// Dotted-quad text of `addr`, such as 10.1.2.3.
std::string InAddrToStr(uint32_t addr);

// The address text, ":" and the decimal port (a port of 0 gives ":0").
std::string InAddrToStr(uint32_t addr, uint16_t port);

// The address of a dotted-quad text; leading white space is skipped, nothing
// may follow. 0 for anything else (empty text, a port, a host name, fewer than
// four parts), so 0 also stands for failure.
uint32_t StrToInAddr(const std::string& text);

// Parses "address" or "address:port" and writes the port (0 when the text
// names none) through `port`, which may be null. A port must be 1 to 65535 in
// plain decimal digits with nothing after them; a text with a bad port or a
// bad address before the ':' gives address 0 and port 0.
uint32_t StrToInAddr(const std::string& text, uint16_t* port);

// Splits `text` at every ',' and ';' (empty elements count) and appends one
// (address, port) pair per element, parsed as StrToInAddr(text, port) does.
// `addrs` is not cleared first. Always returns 0.
int StrToInAddrs(const std::string& text,
                 std::vector<std::pair<uint32_t, uint16_t>>* addrs);

// Parses "address/bits" with a dotted-quad address and a mask length of 0 to
// 32 in decimal digits. On success stores both and returns true; otherwise
// returns false with the outputs set to 0 and 32. Null outputs are skipped.
bool ParseSubnetMask(const std::string& text, uint32_t* subnet, uint8_t* bits);

// Parses an entry of a list of allowed peers: "address" (a network of 32
// bits) or "address/bits" as ParseSubnetMask takes it. False for anything
// else; the outputs are then unspecified.
bool ParseAddressOrNetwork(const std::string& text, uint32_t* addr, uint8_t* bits);

}  // namespace dovex::orvo::common
