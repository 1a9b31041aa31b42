#pragma once

#include <vector>

#include "common/configs.h"

namespace dovex::orvo::common::config_detail {

// One option as config_options.def declares it.
struct OptionInfo {
  const char* name;
  Configs::MemberPtr member;
  Configs::OptType kind;
  const char* description;
  OptionRange range;
};

// Every option in declaration order (the order of the members and the dumps).
const std::vector<OptionInfo>& OptionsInOrder();

// "int", "uint", "float", "bool" or "string"; "" for any other kind.
const char* OptTypeLabel(int kind);

}  // namespace dovex::orvo::common::config_detail
