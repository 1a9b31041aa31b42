/*
 * Measures a console request by its word count and total bytes, and words the refusal when either
 * is too large.
 */
#include "store/master/quarnel/console/console_request_size.h"

#include "orvoconsole.pb.h"

namespace dovex::orvo::store::qn {

std::string ConsoleRequestSizeRefusal(const ::console::CommandRequest& request) {
  const size_t words = static_cast<size_t>(request.command_size());
  size_t bytes = 0;
  for (const std::string& word : request.command()) bytes += word.size();
  // Both bounds are inclusive: 1024 words pass, 1025 are refused however short they are.
  if (words <= kMaxConsoleWords && bytes <= kMaxConsoleBytes) return "";
  return "Command not run: the request carries " + std::to_string(words) + " words of " +
         std::to_string(bytes) + " bytes, more than a console command may carry (" +
         std::to_string(kMaxConsoleWords) + " words, " + std::to_string(kMaxConsoleBytes) +
         " bytes).";
}

}  // namespace dovex::orvo::store::qn
