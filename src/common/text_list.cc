/*
 * Cuts configuration-style text into trimmed entries and checks whether text is a canonical
 * decimal number, keeping no state between calls.
 */
#include "common/text_list.h"

namespace dovex::orvo::common {

std::string TrimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitList(const std::string& list, const char* separators) {
  std::vector<std::string> entries;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = list.find_first_of(separators, begin);
    std::string entry =
        TrimBlanks(list.substr(begin, end == std::string::npos ? end : end - begin));
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (end == std::string::npos) break;
    // A separator at the very end leaves begin equal to the size; substr then yields an empty
    // entry, which is dropped.
    begin = end + 1;
  }
  return entries;
}

bool IsPlainDecimal(const char* text, std::size_t length) {
  if (length == 0) return false;
  // "0" passes and "07" fails; length is not limited, so a passing number may still overflow an
  // integer.
  if (length > 1 && text[0] == '0') return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace dovex::orvo::common
