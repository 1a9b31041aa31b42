#pragma once

#include <string>
#include <vector>

namespace dovex::orvo::common {

// `text` without its leading and trailing blanks and tabs.
std::string TrimBlanks(const std::string& text);

// The entries of a list separated by any character of `separators`, each
// trimmed of blanks; empty entries are dropped. ("a, b;;c" -> a, b, c)
std::vector<std::string> SplitList(const std::string& list, const char* separators = ",;");

}  // namespace dovex::orvo::common
