#pragma once

#include <string>

namespace dovex::orvo::common {

// Text options whose values are lists of addresses. A value with an entry
// that its readers cannot use is refused where a number outside its range is
// (the configuration file, "config set"), naming the entry, rather than
// taken and the entry dropped or misread later.
//
// Throws ConfigSyntaxError when an entry of `value` (separated by ',' or ';',
// blanks around it ignored) does not have its option's form:
//   qn_addr_list               ip:port, port 1 to 65535; at most
//                              kMaxMasterEntries entries (master_list.h)
//   qn_console_allowed_addrs   ip, or ip/mask_bits with mask_bits 0 to 32
// Other options take any text.
void CheckTextOption(const std::string& key, const std::string& value);

}  // namespace dovex::orvo::common
