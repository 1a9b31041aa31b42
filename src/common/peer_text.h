// A text a peer chose, as a log line or a text dump shows it: cut, and with
// its control characters escaped, so that a peer can neither swell the log
// with one field nor write a line of its own into it.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

#include "text/utf8_prefix.h"

namespace dovex::orvo::common {

// The most bytes of a peer's text shown: whole, every text a peer may have
// stored (a uuid, a host name, an address, a SMART text); of a longer one, its
// start.
inline constexpr std::size_t kShownPeerTextBytes = 128;

// Streams `text` as its first kShownPeerTextBytes bytes (Utf8Prefix), each
// control character (below 0x20, and 0x7F) written as \xNN and a backslash as
// two, then, when the text was cut, "...(<size> bytes)". The text must outlive
// the streaming.
struct PeerText {
  std::string_view text;
};

inline std::ostream& operator<<(std::ostream& os, PeerText shown) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view kept = text::Utf8Prefix(shown.text, kShownPeerTextBytes);
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
      os.write(escape, sizeof(escape));
    } else if (c == '\\') {
      os << "\\\\";
    } else {
      os << c;
    }
  }
  if (kept.size() < shown.text.size()) os << "...(" << shown.text.size() << " bytes)";
  return os;
}

}  // namespace dovex::orvo::common
