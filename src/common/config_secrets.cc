#include "common/config_secrets.h"

#include <algorithm>

#include <boost/variant/get.hpp>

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
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string SecretOptions::Shown(const std::string& name,
                                 const std::string& value) const {
  if (value.empty() || !Contains(name)) return value;
  return kMaskedValue;
}

void SecretOptions::MaskIn(Configs* configs) const {
  const auto& table = Configs::ValAttrMap();
  for (const std::string& name : names_) {
    const auto row = table.find(name);
    if (row == table.end()) continue;
    auto* member = boost::get<std::string Configs::*>(&row->second.member);
    if (member == nullptr) continue;
    std::string& value = configs->**member;
    if (!value.empty()) value = kMaskedValue;
  }
}

}  // namespace dovex::orvo::common
