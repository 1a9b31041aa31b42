#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <variant>

#include <boost/json/fwd.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "common/config_error.h"
#include "common/option_range.h"
#include "common/program_config_file.h"

namespace dovex::orvo::common {

// Member types of the option kinds named in config_options.def.
namespace config_kind {
using INT = long;
using UINT = unsigned long;
using FLOAT = double;
using BOOL = bool;
using STRING = std::string;
}  // namespace config_kind

// The settings of one program: one public data member per option (the list
// and the defaults are in config_options.def), plus a name that selects the
// sections of the shared INI file that apply (see ReadConfFile).
//
// An object has no lock of its own: a holder that shares it between threads
// guards it. The option table is shared by all objects and read-only once
// built, so table look-ups and ChkOptVal are safe from any thread.
class Configs {
 public:
  enum OptType {
    OPT_INT = 1,     // long
    OPT_UINT = 2,    // unsigned long
    OPT_FLOAT = 3,   // double
    OPT_BOOL = 4,    // bool
    OPT_STRING = 5,  // std::string
  };

  // Pointer to the member that holds an option; alternative i is kind i + 1.
  using MemberPtr =
      std::variant<long Configs::*, unsigned long Configs::*,
                     double Configs::*, bool Configs::*,
                     std::string Configs::*>;

  // One row of the option table.
  struct MemberAttr {
    MemberAttr(MemberPtr member, int opt_type, const std::string& description,
               OptionRange range = {});

    MemberPtr member;
    int opt_type;  // an OptType; names the alternative that member holds
    std::string description;
    OptionRange range;  // the values the option takes by name
  };

  // Option name -> row; names compare exactly, case included.
  using ValAttrs = std::map<std::string, MemberAttr>;

  // Every option at its default; reads no file.
  explicit Configs(const std::string& name);
  // Takes every option value of other; the new object's name is empty.
  Configs(const Configs& other);
  // Takes every option value of other; keeps this object's name.
  Configs& operator=(const Configs& other);
  ~Configs() = default;

  // The option table of the process, built on first use (thread-safe).
  static const ValAttrs& ValAttrMap();
  // Makes sure the option table exists.
  static void InitValAttrs();
  // Sets every option to its default; the name is left alone.
  void SetDefaultVal();
  // Copies every option value of other; the name is left alone.
  void CloneConfigsVal(const Configs& other);

  // What ReadConfFile does when the path cannot be examined (stat fails).
  enum class IfMissing {
    kKeep,   // say so on standard error and keep every value
    kThrow,  // throw ConfigFileError: for a file the operator named
  };

  // Reads the INI file at path and applies, in this order, the sections
  // "global", the part of the name before its first "." (when there is one)
  // and the whole name; later keys override earlier ones, keys naming no option
  // are ignored, options no key names keep their values.
  // Throws boost::property_tree::ini_parser_error for a malformed or unreadable
  // file, and ConfigValueError for a value its option rejects (by its kind or
  // its range; an unsigned option refuses a minus sign); in both cases no
  // option has changed.
  void ReadConfFile(const std::string& path,
                    IfMissing if_missing = IfMissing::kKeep);
  // Applies every key of the top-level section named section (exact name, no
  // nesting at ".") through SetRawVal (an unsigned option refusing a minus
  // sign), in file order; a missing section does nothing. A rejected value
  // throws and ends the section there.
  void ReadSection(boost::property_tree::ptree tree, std::string section);

  // What an unsigned option makes of a number with a minus sign: its value
  // modulo 2^64 ("-1" is the largest value), or a refusal, for a value an
  // operator writes (a configuration file, "config set").
  enum class NegativeUnsigned { kWrap, kRefuse };

  // Stores value, converted by the option's kind, in option key. A key that
  // names no option does nothing. A rejected value throws
  // boost::bad_lexical_cast (numbers) or std::bad_cast (bool), a number
  // outside the option's range (config_options.def) ConfigRangeError, and a
  // list of addresses with an unusable entry ConfigSyntaxError
  // (config_text_syntax.h); either way nothing is stored. Value syntax by kind:
  //   int, uint, float  what boost::lexical_cast accepts for long, unsigned
  //                     long and double: an optional sign, digits, no blanks
  //                     (a minus sign for uint as `negative` says), inf/nan
  //   bool              false/true, off/on, no/yes, N/Y, 0/1 in any case
  //   string            any text (but the lists of config_text_syntax.h); one
  //                     pair of enclosing double quotes is dropped, nothing
  //                     is unescaped
  void SetRawVal(const std::string& key, const std::string& value,
                 NegativeUnsigned negative = NegativeUnsigned::kWrap);
  // Whether key names an option and SetRawVal would accept value (its range
  // included). Never throws for bad text; changes nothing.
  bool ChkOptVal(const std::string& key, const std::string& value,
                 NegativeUnsigned negative = NegativeUnsigned::kWrap) const;
  // The option's value as text that SetRawVal reads back to the same value
  // (but for a string that is itself in double quotes); "" for a key that
  // names no option. Floats carry 17 significant digits.
  std::string GetRawVal(const std::string& key) const;

  // Two lines per option, in declaration order: "<name> <value>" and
  // "type:<label>, description:<description>". Sets no stream format flags.
  void DumpConfigs(std::ostream& os) const;
  // One "<name>=<value>" line per option, in declaration order.
  void DumpSimpleConfigs(std::ostream& os) const;
  // Sets obj[<name>] to each option's value (int64, uint64, double, bool or
  // string), appending missing members in declaration order; other members
  // are left alone.
  void DumpJsonConfigs(boost::json::object& obj) const;

  // Selects the INI sections; not an option, never copied.
  const std::string name;

#define ORVO_CONFIG_OPTION(opt_name, kind, default_value, range, description) \
  config_kind::kind opt_name;
#include "common/config_options.def"
#undef ORVO_CONFIG_OPTION
};

// Writes "<member set>, <kind>, <description>" (the first as a bool).
std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr);

}  // namespace dovex::orvo::common
