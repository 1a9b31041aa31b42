// The slot master address list of a client's endpoints.
#pragma once

#include <string>
#include <vector>

namespace dovex::orvo::common::coordinator::orvoclient {

// Splits `text` at every ',' and ';' into host:port items, in order; two
// separators in a row give an empty item (which fails later, at channel
// set-up). A leading "ipv4:" scheme prefix, the only one known, is dropped;
// any other text is taken whole.
std::vector<std::string> ParseKmAddrs(const std::string& text);

}  // namespace dovex::orvo::common::coordinator::orvoclient
