/*
 * Picks the listening address by matching this host's candidate addresses against the hosts of the
 * configured masters.
 */
#include "store/master/quarnel/process/listen_address.h"

#include "common/text_list.h"

namespace dovex::orvo::store::qn {
namespace {

// "10.0.0.1:9210" -> "10.0.0.1".
std::string HostOf(const std::string& master) { return master.substr(0, master.rfind(':')); }

}  // namespace

bool ChooseListenAddress(const std::string& data_network_addr,
                         const std::vector<std::string>& masters, int port, std::string* address) {
  // Candidates form the outer loop so that their order decides, not the masters' order. Without a
  // match, *address stays untouched.
  for (const std::string& candidate : common::SplitList(data_network_addr, ",")) {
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
