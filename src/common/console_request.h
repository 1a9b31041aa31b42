#pragma once

#include <map>
#include <string>

namespace console {
class CommandRequest;
}  // namespace console

namespace dovex::orvo::common::console {

// Option key -> value of one console command line; a key given without a value
// maps to "". Keys are ordered byte-wise, which is the order handlers see them.
using CommandParams = std::map<std::string, std::string>;

// Splits the words of a console request into the command name, the options and
// the help flag. Grammar, word by word:
//   - leading words without any '-' are the command words, joined with single
//     blanks into *cmd ("pool", "list" -> "pool list");
//   - from the first word holding a '-' on, every word is an option:
//       "--key=value" (value after the first '='), "--key" (empty value; the
//       next word is never its value), "-key [value]" (the next word is the
//       value when it holds no '-');
//   - a word without '-' that is not consumed as a value is an error.
// The first occurrence of a key wins. *help is set when the options hold
// "help" or "h" (the key stays in the map).
//
// Returns false for a null argument (nothing is touched), for a word that does
// not fit the grammar (the outputs keep what was parsed before it, *help
// false) and when neither a command word nor an option was found. Never
// throws.
bool ParsingCommandRequest(const ::console::CommandRequest* request,
                           std::string* cmd, CommandParams* params, bool* help);

}  // namespace dovex::orvo::common::console
