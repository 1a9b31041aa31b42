// Hex text <-> bytes for the wire-format tests: "08 01" <-> "\x08\x01".
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace dovex::orvo::store::qn::testing {

// Upper-case pairs separated by one blank; "" for no bytes.
inline std::string ToHex(const std::string& bytes) {
  std::string text;
  char pair[4];
  for (unsigned char byte : bytes) {
    std::snprintf(pair, sizeof(pair), "%02X", byte);
    if (!text.empty()) text += ' ';
    text += pair;
  }
  return text;
}

// Reads blank-separated hex pairs.
inline std::string FromHex(const std::string& text) {
  std::istringstream in(text);
  std::string bytes;
  unsigned value = 0;
  while (in >> std::hex >> value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

}  // namespace dovex::orvo::store::qn::testing
