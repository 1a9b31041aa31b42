/*
 * Turns the words of a console request into a command name, options and a help flag. One index
 * moves through two phases: words before the first '-' form the name, the rest are options, and an
 * option may use up a second word as its value.
 */
#include "common/console_request.h"

#include <cstddef>

#include "orvoconsole.pb.h"

namespace dovex::orvo::common::console {
namespace {

// The dash counts anywhere in the word, so "pool-a" ends the command name.
bool HasDash(const std::string& word) { return word.find('-') != std::string::npos; }
bool HasDoubleDash(const std::string& word) {
  return word.find("--") != std::string::npos;
}

}  // namespace

bool ParsingCommandRequest(const ::console::CommandRequest* request,
                           std::string* cmd, CommandParams* params, bool* help) {
  if (request == nullptr || cmd == nullptr || params == nullptr || help == nullptr) {
    return false;
  }
  cmd->clear();
  params->clear();
  *help = false;

  const auto& words = request->command();
  const int count = words.size();
  int i = 0;
  for (; i < count && !HasDash(words[i]); ++i) {
    if (cmd->empty()) {
      *cmd = words[i];
    } else {
      *cmd += ' ';
      *cmd += words[i];
    }
  }

  while (i < count) {
    const std::string& word = words[i];
    if (HasDoubleDash(word)) {
      // The key starts after the word's first two characters, wherever the
      // "--" itself stands.
      const std::size_t eq = word.find('=');
      if (eq != std::string::npos) {
        // For "--key=a=b" eq is 5, so the key has length 3 and the value is "a=b". Below 2 the
        // unsigned subtraction would wrap, hence the 0.
        const std::size_t key_len = eq >= 2 ? eq - 2 : 0;
        params->emplace(word.substr(2, key_len), word.substr(eq + 1));
      } else {
        params->emplace(word.substr(2), "");
      }
      ++i;
    } else if (HasDash(word)) {
      std::string value;
      // A following "-5" is not taken as the value; it starts an option of its own.
      if (i + 1 < count && !HasDash(words[i + 1])) {
        value = words[i + 1];
        ++i;
      }
      params->emplace(word.substr(1), std::move(value));
      ++i;
    } else {
      return false;
    }
  }

  if (cmd->empty() && params->empty()) return false;
  *help = params->count("help") != 0 || params->count("h") != 0;
  return true;
}

}  // namespace dovex::orvo::common::console
