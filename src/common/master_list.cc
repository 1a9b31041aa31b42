/*
 * Parses a list of ip:port entries, separated by commas or semicolons, and appends them to the
 * caller's vector in the form InAddrToStr writes. The first bad entry ends the parse with false
 * and a reason, which a caller may decline by passing null.
 */
#include "common/master_list.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "common/ipv4_address.h"
#include "common/peer_text.h"
#include "common/text_list.h"

namespace dovex::orvo::common {
namespace {

bool Refuse(const std::ostringstream& why, std::string* refusal) {
  if (refusal != nullptr) *refusal = why.str();
  return false;
}

}  // namespace

bool ReadMasterList(const std::string& value, std::vector<std::string>* masters,
                    std::string* refusal) {
  const std::vector<std::string> entries = SplitList(value, ",;");
  // Duplicates are looked for only from here on, so entries the caller already had are not
  // compared.
  const auto first = static_cast<std::ptrdiff_t>(masters->size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::ostringstream why;
    // Repeated entries count towards the limit too, since the index runs over the raw list.
    if (i == kMaxMasterEntries) {
      why << "qn_addr_list has more than " << kMaxMasterEntries << " entries";
      return Refuse(why, refusal);
    }
    uint16_t port = 0;
    const uint32_t addr = StrToInAddr(entries[i], &port);
    if (addr == 0 || port == 0) {
      // The value may come from the console: shown as a peer's text.
      why << "qn_addr_list entry \"" << PeerText{entries[i]}
          << "\" is not ip:port, port 1 to 65535";
      return Refuse(why, refusal);
    }
    const std::string master = InAddrToStr(addr, port);
    if (std::find(masters->begin() + first, masters->end(), master) == masters->end()) {
      masters->push_back(master);
    }
  }
  return true;
}

}  // namespace dovex::orvo::common
