/*
 * Looks an option name up in a small table and runs the check function found there on a proposed
 * value. A check returns quietly when it accepts the text and throws ConfigSyntaxError when it
 * does not. Names without a row pass unchecked.
 */
#include "common/config_text_syntax.h"

#include <cstdint>
#include <sstream>
#include <vector>

#include "common/config_error.h"
#include "common/ipv4_address.h"
#include "common/master_list.h"
#include "common/peer_text.h"
#include "common/text_list.h"

namespace dovex::orvo::common {
namespace {

void CheckMasterList(const std::string& value) {
  std::vector<std::string> masters;
  std::string refusal;
  if (!ReadMasterList(value, &masters, &refusal)) throw ConfigSyntaxError(refusal);
}

void CheckAllowedAddrs(const std::string& value) {
  // The first entry that does not parse ends the loop, so the message names that one. addr and
  // bits only satisfy the parser; their values are dropped.
  for (const std::string& entry : SplitList(value)) {
    uint32_t addr = 0;
    uint8_t bits = 0;
    if (ParseAddressOrNetwork(entry, &addr, &bits)) continue;
    // The value may come from the console: shown as a peer's text.
    std::ostringstream message;
    message << "qn_console_allowed_addrs entry \"" << PeerText{entry}
            << "\" is not ip or ip/mask_bits, mask_bits 0 to 32";
    throw ConfigSyntaxError(message.str());
  }
}

struct TextSyntax {
  const char* key;
  void (*check)(const std::string& value);
};

constexpr TextSyntax kTextSyntaxes[] = {
    {"qn_addr_list", CheckMasterList},
    {"qn_console_allowed_addrs", CheckAllowedAddrs},
};

}  // namespace

void CheckTextOption(const std::string& key, const std::string& value) {
  for (const TextSyntax& syntax : kTextSyntaxes) {
    if (key == syntax.key) syntax.check(value);
  }
}

}  // namespace dovex::orvo::common
