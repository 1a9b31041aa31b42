#pragma once

#include <string>
#include <vector>

namespace dovex::orvo::store::qn {

// Chooses the address this instance listens on, which is also its name in
// the election and in the membership record.
//
// `data_network_addr` lists this host's candidate addresses, separated by
// ','; blanks around an entry are ignored. `masters` are the "ip:port" of all
// master instances, as common::ReadMasterList reads qn_addr_list. The first
// candidate, in its list's order, that equals the host part of some master
// (the whole host: 10.0.0.1 does not match 10.0.0.12:9210) is chosen, and the
// answer is that candidate, ":" and `port` (the port of the master entry is
// not used). Returns false when no candidate matches.
bool ChooseListenAddress(const std::string& data_network_addr,
                         const std::vector<std::string>& masters, int port, std::string* address);

}  // namespace dovex::orvo::store::qn
