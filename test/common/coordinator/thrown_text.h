// The text of what a call throws, for tests that check an exception's message.
#pragma once

#include <exception>
#include <string>

namespace dovex::orvo::testing {

// The what() text of the std::exception that f() throws; empty when it throws
// none.
template <typename F>
std::string ThrownText(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace dovex::orvo::testing
