/*
 * Keeps a list of option names whose values must be hidden and applies it to single values,
 * command words and whole Configs objects. The text methods decide through Contains, which ignores
 * case. MaskIn instead looks each listed name up in the option table, where case counts.
 */
#include "common/config_secrets.h"

#include <algorithm>
#include <variant>

#include <boost/algorithm/string/predicate.hpp>

#include "common/configs.h"

namespace dovex::orvo::common {

SecretOptions::SecretOptions(std::vector<std::string> names) : names_(std::move(names)) {}

const SecretOptions& SecretOptions::Product() {
  // Every option that holds a credential. Secret options must be string
  // options (config_secrets_test checks both).
  static const SecretOptions product(std::vector<std::string>{
      "coordinator_auth_pass", "coordinator_auth_pass_mask", "coordinator_auth_aes_key",
      "coordinator_auth_aes_iv"});
  return product;
}

bool SecretOptions::Contains(const std::string& name) const {
  return std::any_of(names_.begin(), names_.end(),
                     [&name](const std::string& secret) { return boost::iequals(secret, name); });
}

std::string SecretOptions::Shown(const std::string& name,
                                 const std::string& value) const {
  if (value.empty() || !Contains(name)) return value;
  return kMaskedValue;
}

std::string SecretOptions::ShownAsOption(const std::string& name,
                                         const std::string& value) const {
  if (value.empty()) return value;
  // The table look-up minds case while Contains does not, so a plain option typed in the wrong
  // case counts as undeclared and is masked.
  const bool declared = Configs::ValAttrMap().count(name) != 0;
  return declared && !Contains(name) ? value : kMaskedValue;
}

std::vector<std::string> SecretOptions::MaskWords(std::vector<std::string> words) const {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string& word = words[i];
    const size_t name_begin = word.find_first_not_of('-');
    if (name_begin == std::string::npos) continue;
    const size_t equals = word.find('=', name_begin);
    // Without '=' the count is npos and takes the rest of the word. For "--name=x" name_begin is 2
    // and equals is 6, so 4 characters give "name".
    if (!Contains(word.substr(name_begin, equals == std::string::npos ? equals : equals - name_begin))) {
      continue;
    }
    if (equals != std::string::npos) {
      if (equals + 1 < word.size()) word.replace(equals + 1, std::string::npos, kMaskedValue);
    } else if (i + 1 < words.size() && !words[i + 1].empty() && words[i + 1][0] != '-') {
      // Stepping i onto the masked word keeps the next round from reading that value as an option
      // name.
      words[++i] = kMaskedValue;
    }
  }
  return words;
}

void SecretOptions::MaskIn(Configs* configs) const {
  const auto& table = Configs::ValAttrMap();
  for (const std::string& name : names_) {
    const auto row = table.find(name);
    if (row == table.end()) continue;
    // get_if gives null for a member of another kind, so a listed option that is not a string is
    // skipped without a throw.
    auto* member = std::get_if<std::string Configs::*>(&row->second.member);
    if (member == nullptr) continue;
    std::string& value = configs->**member;
    if (!value.empty()) value = kMaskedValue;
  }
}

}  // namespace dovex::orvo::common
