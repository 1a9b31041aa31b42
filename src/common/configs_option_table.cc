/*
 * Expands one option list twice under different macros: into rows of name, member pointer, kind,
 * description and range, and into assignments of the defaults. The lookup map is built from those
 * rows, so an option added to the list reaches all three.
 */
#include "common/config_option_list.h"

namespace dovex::orvo::common {
namespace config_detail {

const std::vector<OptionInfo>& OptionsInOrder() {
  // Stringizing gives the name and token pasting the kind: INT becomes Configs::OPT_INT.
  static const std::vector<OptionInfo> options = {
#define ORVO_CONFIG_OPTION(opt_name, kind, default_value, range, description) \
  {#opt_name, &Configs::opt_name, Configs::OPT_##kind, description, config_range::range},
#include "common/config_options.def"
#undef ORVO_CONFIG_OPTION
  };
  return options;
}

const char* OptTypeLabel(int kind) {
  switch (kind) {
    case Configs::OPT_INT: return "int";
    case Configs::OPT_UINT: return "uint";
    case Configs::OPT_FLOAT: return "float";
    case Configs::OPT_BOOL: return "bool";
    case Configs::OPT_STRING: return "string";
  }
  // An unknown kind gets an empty label, not null, so the result can be streamed.
  return "";
}

}  // namespace config_detail

namespace {

Configs::ValAttrs BuildTable() {
  Configs::ValAttrs table;
  for (const auto& option : config_detail::OptionsInOrder()) {
    // emplace keeps the first row of a name.
    table.emplace(option.name, Configs::MemberAttr(option.member, option.kind,
                                                   option.description, option.range));
  }
  return table;
}

}  // namespace

const Configs::ValAttrs& Configs::ValAttrMap() {
  // Built once, by the first caller; concurrent first callers wait for it.
  static const ValAttrs table = BuildTable();
  return table;
}

void Configs::InitValAttrs() { ValAttrMap(); }

// Overwrites each listed member, so values set earlier are lost.
void Configs::SetDefaultVal() {
#define ORVO_CONFIG_OPTION(opt_name, kind, default_value, range, description) \
  opt_name = default_value;
#include "common/config_options.def"
#undef ORVO_CONFIG_OPTION
}

}  // namespace dovex::orvo::common
