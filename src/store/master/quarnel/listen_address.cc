/*
 * Finds which data network address of this host is also listed as a master, and joins it with the
 * given port. Both lists are split and trimmed the same way, then compared as text, so a host name
 * never matches its numeric address.
 */
#include "store/master/quarnel/listen_address.h"

#include <vector>

namespace dovex::orvo::store::qn {
namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The trimmed, non-empty entries of a ','-separated list, in order.
std::vector<std::string> Entries(const std::string& list) {
  std::vector<std::string> entries;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = list.find(',', begin);
    // Without a further comma, end is npos and substr takes the rest, so the last entry is kept
    // before the loop breaks.
    std::string entry = Trimmed(list.substr(begin, end == std::string::npos ? end : end - begin));
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return entries;
}

// "10.0.0.1:9210" -> "10.0.0.1"; an entry without a port is all host.
std::string HostOf(const std::string& entry) {
  const std::size_t colon = entry.rfind(':');
  return colon == std::string::npos ? entry : Trimmed(entry.substr(0, colon));
}

}  // namespace

bool ChooseListenAddress(const std::string& data_network_addr, const std::string& qn_addr_list,
                         int port, std::string* address) {
  const std::vector<std::string> masters = Entries(qn_addr_list);
  for (const std::string& candidate : Entries(data_network_addr)) {
    for (const std::string& master : masters) {
      if (HostOf(master) == candidate) {
        *address = candidate + ":" + std::to_string(port);
        return true;
      }
    }
  }
  return false;
}

}  // namespace dovex::orvo::store::qn
