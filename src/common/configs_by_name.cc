/*
 * Reads, checks and writes options of a Configs object by name and as text. Each method finds the
 * option's row through FindRow, switches on its kind, and reaches the value through the member
 * pointer kept in the row. SetRawVal reports a bad value by throwing, while ChkOptVal applies the
 * same conversions and limits and answers with a bool. GetRawVal goes the other way, from value to
 * text.
 */
#include "common/configs.h"

#include <strings.h>

#include <string>
#include <typeinfo>

#include <boost/lexical_cast.hpp>
#include <utility>
#include <variant>

#include "common/config_text_syntax.h"

namespace dovex::orvo::common {
namespace {

// Even positions mean false, odd positions true.
const char* const g_bool_strs[] = {"false", "true", "off", "on", "no",
                                   "yes",   "N",    "Y",   "0",  "1"};

// The whole text must match an entry, so "2" or " true" fails and leaves *out alone. "off" at
// index 2 gives false, "Y" at index 7 gives true.
bool TryParseBool(const std::string& text, bool* out) {
  const int count = sizeof(g_bool_strs) / sizeof(g_bool_strs[0]);
  for (int i = 0; i < count; ++i) {
    if (::strcasecmp(text.c_str(), g_bool_strs[i]) == 0) {
      *out = (i % 2) == 1;
      return true;
    }
  }
  return false;
}

// Whether text converts to T and the value lies in the row's range.
template <class T>
bool InRange(const Configs::MemberAttr& attr, const std::string& text) {
  // parsed has no value until the conversion succeeds; && keeps Holds from reading it before that.
  T parsed;
  return boost::conversion::try_lexical_convert(text, parsed) && attr.range.Holds(parsed);
}

// Throws ConfigRangeError, naming the value as converted, when it lies
// outside the row's range.
template <class T>
void RefuseOutOfRange(const std::string& key, const Configs::MemberAttr& attr, T value) {
  if (!attr.range.Holds(value)) {
    throw ConfigRangeError(key, boost::lexical_cast<std::string>(value), attr.range.Text());
  }
}

// A text that an unsigned option refuses outright: a minus sign, when such a
// number is not to wrap.
bool RefusedAsUnsigned(const std::string& text, Configs::NegativeUnsigned negative) {
  // Only the first character matters: lexical_cast would take the sign there and wrap, turning
  // "-1" into 18446744073709551615.
  return negative == Configs::NegativeUnsigned::kRefuse && !text.empty() && text.front() == '-';
}

std::string Unquoted(const std::string& text) {
  // A lone quote is both front and back; without the size test it would become an empty string.
  // Only the outer pair goes, so ""a"" keeps its inner quotes.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The row's opt_type tells the caller which T to ask for. The result belongs to no object until
// this->* applies it, so one shared table serves all Configs objects.
template <class T>
T Configs::*MemberOf(const Configs::MemberAttr& attr) {
  // Throws std::bad_variant_access when the row's pointer does not match its kind.
  return std::get<T Configs::*>(attr.member);
}

// The pointer refers into the process-wide table and may be used without a copy; null means no
// such option.
const Configs::MemberAttr* FindRow(const std::string& key) {
  const auto& table = Configs::ValAttrMap();
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

void Configs::SetRawVal(const std::string& key, const std::string& value,
                        NegativeUnsigned negative) {
  const MemberAttr* attr = FindRow(key);
  if (attr == nullptr) return;
  switch (attr->opt_type) {
    case OPT_INT: {
      // Conversion and range check can both throw, so they come before the assignment and a
      // refused value leaves the old one in place. The other kinds keep this order.
      const long parsed = boost::lexical_cast<long>(value);
      RefuseOutOfRange(key, *attr, parsed);
      this->*MemberOf<long>(*attr) = parsed;
      break;
    }
    case OPT_UINT: {
      if (RefusedAsUnsigned(value, negative)) throw boost::bad_lexical_cast();
      const unsigned long parsed = boost::lexical_cast<unsigned long>(value);
      RefuseOutOfRange(key, *attr, parsed);
      this->*MemberOf<unsigned long>(*attr) = parsed;
      break;
    }
    case OPT_FLOAT: {
      const double parsed = boost::lexical_cast<double>(value);
      RefuseOutOfRange(key, *attr, parsed);
      this->*MemberOf<double>(*attr) = parsed;
      break;
    }
    case OPT_BOOL: {
      bool parsed = false;
      if (!TryParseBool(value, &parsed)) throw std::bad_cast();
      this->*MemberOf<bool>(*attr) = parsed;
      break;
    }
    case OPT_STRING: {
      // Quotes go first, so the check sees exactly the text that would be stored.
      std::string text = Unquoted(value);
      CheckTextOption(key, text);
      this->*MemberOf<std::string>(*attr) = std::move(text);
      break;
    }
    default:
      break;
  }
}

// Mirrors SetRawVal kind by kind; a rule changed in one must change in the other. They differ on
// an unknown key, which is false here but silently ignored there.
bool Configs::ChkOptVal(const std::string& key, const std::string& value,
                        NegativeUnsigned negative) const {
  const MemberAttr* attr = FindRow(key);
  if (attr == nullptr) return false;
  switch (attr->opt_type) {
    case OPT_INT:
      return InRange<long>(*attr, value);
    case OPT_UINT:
      return !RefusedAsUnsigned(value, negative) && InRange<unsigned long>(*attr, value);
    case OPT_FLOAT:
      return InRange<double>(*attr, value);
    case OPT_BOOL: {
      bool ignored;
      return TryParseBool(value, &ignored);
    }
    case OPT_STRING:
      try {
        // The check reports only by throwing, so its syntax error is turned into the answer false.
        CheckTextOption(key, Unquoted(value));
      } catch (const ConfigSyntaxError&) {
        return false;
      }
      return true;
    default:
      return false;
  }
}

std::string Configs::GetRawVal(const std::string& key) const {
  const MemberAttr* attr = FindRow(key);
  if (attr == nullptr) return "";
  switch (attr->opt_type) {
    case OPT_INT:
      return std::to_string(this->*MemberOf<long>(*attr));
    case OPT_UINT:
      return std::to_string(this->*MemberOf<unsigned long>(*attr));
    case OPT_FLOAT:
      // 17 significant digits: reads back to the same double.
      return boost::lexical_cast<std::string>(this->*MemberOf<double>(*attr));
    case OPT_BOOL:
      // Both words are in g_bool_strs, so TryParseBool reads them back.
      return this->*MemberOf<bool>(*attr) ? "true" : "false";
    case OPT_STRING:
      return this->*MemberOf<std::string>(*attr);
    default:
      return "";
  }
}

}  // namespace dovex::orvo::common
