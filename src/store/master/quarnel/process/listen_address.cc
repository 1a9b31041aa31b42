#include "store/master/quarnel/process/listen_address.h"

#include <vector>

#include "common/text_list.h"

namespace dovex::orvo::store::qn {
namespace {

// "10.0.0.1:9210" -> "10.0.0.1"; an entry without a port is all host.
std::string HostOf(const std::string& entry) {
  const std::size_t colon = entry.rfind(':');
  return colon == std::string::npos ? entry : common::TrimBlanks(entry.substr(0, colon));
}

}  // namespace

bool ChooseListenAddress(const std::string& data_network_addr, const std::string& qn_addr_list,
                         int port, std::string* address) {
  const std::vector<std::string> masters = common::SplitList(qn_addr_list, ",");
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
