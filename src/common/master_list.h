#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dovex::orvo::common {

// The master instances a value of qn_addr_list names. Every reader takes the
// value this one way: its check (the configuration file, "config set"), the
// choice of the listening address and the member list of "status".
//
// Entries are separated by ',' or ';' alike, blanks around an entry ignored.
// Empty entries and an entry naming a master named before name no further
// master and are dropped. Every other entry must be ip:port, port 1 to 65535.

// The most entries (empty ones aside) a list may have: far more masters than
// a cluster runs, few enough that a list is read and shown at once.
inline constexpr std::size_t kMaxMasterEntries = 64;

// Appends each master of `value` to `masters` in the value's order, once, as
// "ip:port" in InAddrToStr's form (127.0.0.1:09210 is 127.0.0.1:9210). False
// at the first entry that is not ip:port, or past kMaxMasterEntries entries,
// with `refusal` (may be null) saying so in an operator's words; `masters`
// then holds the masters before it.
bool ReadMasterList(const std::string& value, std::vector<std::string>* masters,
                    std::string* refusal = nullptr);

}  // namespace dovex::orvo::common
