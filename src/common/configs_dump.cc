/*
 * Writes the option values of a Configs in three forms: two lines per option with its type and
 * description, one name=value line per option, or members of a JSON object. Each form walks the
 * same ordered option list, and one helper resolves a row's member pointer to a typed value.
 */
#include "common/configs.h"

#include <ostream>

#include <boost/json/object.hpp>
#include <variant>

#include "common/config_option_list.h"

namespace dovex::orvo::common {
namespace {

// Calls write(value) with the option's member value, typed by its kind.
template <class Write>
void WithValue(const Configs& configs, const config_detail::OptionInfo& option,
               Write&& write) {
  // std::get throws std::bad_variant_access when the kind and the pointer type held in member
  // disagree, so a row must keep the two in step.
  switch (option.kind) {
    case Configs::OPT_INT:
      write(configs.*std::get<long Configs::*>(option.member));
      break;
    case Configs::OPT_UINT:
      write(configs.*std::get<unsigned long Configs::*>(option.member));
      break;
    case Configs::OPT_FLOAT:
      write(configs.*std::get<double Configs::*>(option.member));
      break;
    case Configs::OPT_BOOL:
      write(configs.*std::get<bool Configs::*>(option.member));
      break;
    case Configs::OPT_STRING:
      write(configs.*std::get<std::string Configs::*>(option.member));
      break;
  }
}

}  // namespace

void Configs::DumpConfigs(std::ostream& os) const {
  for (const auto& option : config_detail::OptionsInOrder()) {
    os << option.name << ' ';
    // The stream's own flags apply: a bool prints as 1 or 0 unless std::boolalpha is set.
    WithValue(*this, option, [&os](const auto& value) { os << value; });
    os << std::endl;
    os << "type:" << config_detail::OptTypeLabel(option.kind)
       << ", description:" << option.description << std::endl;
  }
}

void Configs::DumpSimpleConfigs(std::ostream& os) const {
  for (const auto& option : config_detail::OptionsInOrder()) {
    os << option.name << '=';
    WithValue(*this, option, [&os](const auto& value) { os << value; });
    os << std::endl;
  }
}

void Configs::DumpJsonConfigs(boost::json::object& obj) const {
  for (const auto& option : config_detail::OptionsInOrder()) {
    // operator[] adds the member if obj lacks it; an existing one is overwritten and unrelated
    // members stay.
    boost::json::value& member = obj[option.name];
    // long, unsigned long, double, bool and std::string become int64, uint64,
    // double, bool and string.
    WithValue(*this, option, [&member](const auto& value) { member = value; });
  }
}

}  // namespace dovex::orvo::common
