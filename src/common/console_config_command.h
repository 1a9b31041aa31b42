#pragma once

#include <string>
#include <vector>

#include "common/console_request.h"

namespace dovex::orvo::common::console {

// Checks the options of "config set", "config get" and "config dump" against
// the option table before a program acts on them:
//   - with the help flag set: true;
//   - "config dump": only --format=json is allowed;
//   - any other command: every key must name an option, and for "config set"
//     every value must convert to its option's kind (a negative number does
//     not, for an unsigned option) and lie in its option's range (the failure
//     text then names the option, the value and the range).
// Returns true when the command may go on (*error untouched), else false with
// the reason in *error. Never throws.
bool PreProcessConfigCommand(const std::string& cmd, const CommandParams& params,
                             const bool& help, std::string* error);

// Whether every "host:port" text of `addrs` belongs to the programs of `role`,
// as the configuration file the program was started with
// (ProgramConfigFile()) describes them:
//   kvmaster, rezizize, quarnel        the whole text is one entry of the
//                                      role's address list (km_addr_list,
//                                      fm_addr_list, qn_addr_list; entries
//                                      separated by ',' or ';')
//   kvserver, ckserver, gcserver,      the port equals the role's port option
//   indexserver, mds                   (ks_cntl_port, cs_cntl_port, gc_port,
//                                      index_cntl_port, vdx_mds_port)
// A text without ':' or with nothing after it fails; an empty `addrs` passes;
// an unknown role fails. A missing file means defaults; an unreadable file or
// a bad value in it throws what Configs::ReadConfFile throws.
bool CheckAddressIfMatch(std::string role, const std::vector<std::string>& addrs);

}  // namespace dovex::orvo::common::console
