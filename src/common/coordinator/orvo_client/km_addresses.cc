/*
 * Cuts an address text into its items in one scan over a view of it, copying only the finished
 * items.
 */
#include "common/coordinator/orvo_client/km_addresses.h"

#include <string_view>

namespace dovex::orvo::common::coordinator::orvoclient {

std::vector<std::string> ParseKmAddrs(const std::string& text) {
  constexpr std::string_view kSchemePrefix = "ipv4:";
  std::string_view rest = text;
  if (rest.substr(0, kSchemePrefix.size()) == kSchemePrefix) rest.remove_prefix(kSchemePrefix.size());
  std::vector<std::string> addrs;
  size_t start = 0;
  // The scan goes one step past the end so that the last item is closed too: "a:1,b:2" closes
  // items at i = 3 and i = 7, and an empty text gives one empty item.
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == ',' || rest[i] == ';') {
      addrs.emplace_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return addrs;
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
