/*
 * Constructs and copies Configs objects and prints rows of the option table. Constructors and
 * assignment first make sure the shared table exists, then fill the option members. Copying
 * expands config_options.def, so an option added there is copied without a change here.
 */
#include "common/configs.h"

#include <ostream>
#include <variant>


namespace dovex::orvo::common {

Configs::MemberAttr::MemberAttr(MemberPtr member, int opt_type,
                                const std::string& description, OptionRange range)
    : member(member), opt_type(opt_type), description(description), range(range) {}

Configs::Configs(const std::string& name) : name(name) {
  InitValAttrs();
  SetDefaultVal();
}

Configs::Configs(const Configs& other) {
  InitValAttrs();
  CloneConfigsVal(other);
}

// name is const and cannot be assigned. Self-assignment only copies each option onto itself.
Configs& Configs::operator=(const Configs& other) {
  InitValAttrs();
  CloneConfigsVal(other);
  return *this;
}

void Configs::CloneConfigsVal(const Configs& other) {
#define ORVO_CONFIG_OPTION(opt_name, kind, default_value, range, description) \
  opt_name = other.opt_name;
#include "common/config_options.def"
#undef ORVO_CONFIG_OPTION
}

namespace {

// Each alternative of the variant is a different pointer type, so the null test has to be a
// template.
struct IsSet {
  template <class Pointer>
  bool operator()(Pointer member) const {
    return member != nullptr;
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr) {
  return os << std::visit(IsSet(), attr.member) << ", "
            << attr.opt_type << ", " << attr.description;
}

}  // namespace dovex::orvo::common
