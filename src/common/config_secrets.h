#pragma once

#include <string>
#include <vector>

namespace dovex::orvo::common {

class Configs;

// Options whose values are credentials. Whatever shows option values to a
// person (console answers, dumps, log lines) shows a secret's value as
// kMaskedValue; an empty value stays empty, so an operator can still tell
// whether the secret is set.
class SecretOptions {
 public:
  static constexpr const char* kMaskedValue = "******";

  // The given option names are secret (for tests and other programs).
  explicit SecretOptions(std::vector<std::string> names);

  // The product's secret options (listed in config_secrets.cc).
  static const SecretOptions& Product();

  // Whether `name` names a secret option, ignoring case (a mistyped name
  // still says what its value is).
  bool Contains(const std::string& name) const;

  // `value` as it may be shown for option `name`.
  std::string Shown(const std::string& name, const std::string& value) const;

  // `value` as it may be shown where `name` should name an option (the
  // parameters of a configuration command): in clear only when the
  // configuration declares `name` and does not mark it secret; any other
  // value that is not empty as kMaskedValue, since a mistyped name
  // ("coordinator_auth_passwd") may well carry a secret.
  std::string ShownAsOption(const std::string& name, const std::string& value) const;

  // The words of a command line as they may be shown (in log lines and
  // answers), also when they are mistyped: a word that names a secret option,
  // with or without leading dashes, has the value after its first '=' masked
  // ("coordinator_auth_pass=******"); such a name without '=' has the next
  // word masked, unless that word begins with '-'. Other words are kept.
  std::vector<std::string> MaskWords(std::vector<std::string> words) const;

  // Replaces the value of every secret string option of *configs that is not
  // empty with kMaskedValue. Meant for a copy made only to be shown.
  void MaskIn(Configs* configs) const;

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

}  // namespace dovex::orvo::common
