#include "common/config_text_syntax.h"

#include <cstdint>
#include <sstream>

#include "common/config_error.h"
#include "common/ipv4_address.h"
#include "common/peer_text.h"
#include "common/text_list.h"

namespace dovex::orvo::common {
namespace {

bool IsEndpoint(const std::string& entry) {
  uint16_t port = 0;
  return StrToInAddr(entry, &port) != 0 && port != 0;
}

bool IsAddressOrNetwork(const std::string& entry) {
  uint32_t addr = 0;
  uint8_t bits = 0;
  return ParseAddressOrNetwork(entry, &addr, &bits);
}

struct ListSyntax {
  const char* key;
  bool (*usable)(const std::string& entry);
  const char* form;
};

constexpr ListSyntax kListSyntaxes[] = {
    {"qn_addr_list", IsEndpoint, "ip:port, port 1 to 65535"},
    {"qn_console_allowed_addrs", IsAddressOrNetwork, "ip or ip/mask_bits, mask_bits 0 to 32"},
};

}  // namespace

void CheckTextOption(const std::string& key, const std::string& value) {
  for (const ListSyntax& syntax : kListSyntaxes) {
    if (key != syntax.key) continue;
    for (const std::string& entry : SplitList(value)) {
      if (syntax.usable(entry)) continue;
      // The value may come from the console: shown as a peer's text.
      std::ostringstream message;
      message << key << " entry \"" << PeerText{entry} << "\" is not " << syntax.form;
      throw ConfigSyntaxError(message.str());
    }
  }
}

}  // namespace dovex::orvo::common
