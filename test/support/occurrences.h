// How often a text occurs in a log or an answer.
#pragma once

#include <cstddef>
#include <string>

namespace dovex::orvo::testing {

// The occurrences of `part` in `text` (`part` not empty).
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace dovex::orvo::testing
