// How the backend mentions key and value bytes in its log lines.
#pragma once

#include <cstddef>
#include <string>

namespace dovex::orvo::common::coordinator::orvoclient {

// At most max_bytes of bytes, printable ASCII as it is and every other byte
// as \xNN, followed by "..." when bytes is longer. Values are logged by size;
// this short prefix goes only into debug lines.
std::string EscapedPrefix(const std::string& bytes, size_t max_bytes = 16);

}  // namespace dovex::orvo::common::coordinator::orvoclient
