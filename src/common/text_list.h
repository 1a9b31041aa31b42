#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dovex::orvo::common {

// `text` without its leading and trailing blanks and tabs.
std::string TrimBlanks(const std::string& text);

// The entries of a list separated by any character of `separators`, each
// trimmed of blanks; empty entries are dropped. ("a, b;;c" -> a, b, c)
std::vector<std::string> SplitList(const std::string& list, const char* separators = ",;");

// A plain decimal number: digits only, no leading zero ("0" alone is fine);
// false for "" and for signs, blanks and points ("-1", "07", "1 ").
bool IsPlainDecimal(const char* text, std::size_t length);
inline bool IsPlainDecimal(const std::string& text) {
  return IsPlainDecimal(text.data(), text.size());
}

}  // namespace dovex::orvo::common
